#!/usr/bin/env bash
# scripts/check_includes must pass on the tree as it is and fail on each kind
# of forbidden include, added to a copy of src/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/check_includes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$check" "$root/src"

# file to append to | forbidden include
cases=(
  'streams/iterators.cpp|#include "python/ref.hpp"'
  'text/bytes.cpp|#include <Python.h>'
  'treebank/conllu.cpp|#include "query/pattern.hpp"'
  'treebank/conllu.cpp|#include "search/searcher.hpp"'
  'query/compiler.cpp|#include "treebank/tree.hpp"'
  'search/searcher.cpp|#include "streams/channel.hpp"'
  'search/searcher.cpp|#include <thread>'
  'search/searcher.cpp|#include <oneapi/tbb/task_group.h>'
  'query/compiler.cpp|#include <future>'
  'text/utf8.cpp|#include "treebank/tree.hpp"'
  'process/fork_generation.cpp|#include "text/bytes.hpp"'
)
failures=0
for entry in "${cases[@]}"; do
  file=${entry%%|*}
  include=${entry#*|}
  rm -rf "$work/src"
  cp -r "$root/src" "$work/src"
  echo "$include" >>"$work/src/$file"
  if "$check" "$work/src" 2>/dev/null; then
    echo "not caught: $include in src/$file" >&2
    failures=1
  fi
done
exit $failures

#!/usr/bin/env bash
# Checks that two builds of the reader yield the same items, byte for byte
# (trees, words, Syms, metadata, error texts and line numbers), over every
# treebank of ../shared/data/ud, a gzip copy of three of them, and variants
# that reach the error paths: CR LF line ends, and lines cut or doubled at a
# tab. Prints one line per input and fails on the first difference.
# Usage: bench/compare_readers.sh OLD_READ_DUMP NEW_READ_DUMP
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 OLD_READ_DUMP NEW_READ_DUMP" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
ud="$root/../shared/data/ud"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=("$ud"/*/*.conllu)
for f in "${inputs[@]:0:3}"; do
  gzip -c "$f" >"$work/$(basename "$f").gz"
  inputs+=("$work/$(basename "$f").gz")
done
# Files without enhanced dependencies, so that their token lines get as far as
# the column that was cut.
for f in "$ud"/UD_French-Sequoia/*dev.conllu "$ud"/UD_German-GSD/*.conllu "$ud"/UD_Hebrew-HTB/*dev.conllu; do
  name=$(basename "$f")
  sed 's/$/\r/' "$f" >"$work/$name.crlf"
  # Every 7th line loses its columns from a tab on; every 11th has one doubled.
  awk 'NR % 7 == 0 { sub(/\t[^\t]*$/, "") } NR % 11 == 0 { sub(/\t/, "\t\t") } { print }' \
    "$f" >"$work/$name.cut"
  inputs+=("$work/$name.crlf" "$work/$name.cut")
done

for f in "${inputs[@]}"; do
  "$1" "$f" >"$work/old"
  "$2" "$f" >"$work/new"
  if ! cmp -s "$work/old" "$work/new"; then
    echo "DIFFERENT: $f" >&2
    diff "$work/old" "$work/new" | head -20 >&2
    exit 1
  fi
  echo "same  $(grep -c '^tree' "$work/old") trees  $(grep -c '^error' "$work/old") errors  $f"
done

#!/usr/bin/env bash
# Measures how the streams scale over files, with build/bench/stream_bench:
#   1. makes 16 files of ~25 MB under a temporary directory, each one real
#      treebank (from ../shared/data/ud, without the files that hold empty
#      nodes or enhanced dependencies) repeated;
#   2. runs the search stream over each file alone (one file at a time, read in
#      the producer thread) and, to compare, search_bench (the matcher on the
#      reader, on the calling thread, no stream) on each file; then the stream
#      over all 16 files, unordered and ordered;
#   3. for reference, runs the one-file streams as separate processes, as many
#      at a time as the pool has threads: what the machine gives without any
#      sharing between the files;
#   4. prints each figure (best of REPEATS runs), the ratios of the 16-file
#      rates to the one-file-at-a-time rate, and what a one-file stream costs
#      over search_bench.
# The files are deleted at the end.
# Usage: bench/stream_scaling.sh [QUERY]   (REPEATS=3 by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench="${QUORINDALE_BUILD_DIR:-$root/build}/bench/stream_bench"
search_bench="${QUORINDALE_BUILD_DIR:-$root/build}/bench/search_bench"
ud="$root/../shared/data/ud"
query=${1:-'MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[obj]-> N; }'}
repeats=${REPEATS:-3}
target_bytes=$((25 * 1000 * 1000))

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/quorindale-scaling-XXXXXX)
trap 'rm -rf "$work"' EXIT

files=()
while IFS=$'\t' read -r path bytes _ _ _ empty enhanced _; do
  [ "$path" = path ] && continue
  [ "$empty" = 0 ] && [ "$enhanced" = 0 ] || continue
  ((${#files[@]} < 16)) || break
  out="$work/$(basename "$path")"
  : >"$out"
  while (($(stat -c %s "$out") < target_bytes)); do cat "$ud/$path" >>"$out"; done
  files+=("$out")
done <"$ud/MANIFEST.tsv"

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
best_seconds() {  # best (lowest) seconds over $repeats runs of "$@"
  local best=""
  for ((r = 0; r < repeats; r++)); do
    s=$("$@" | field seconds)
    if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; fi
  done
  echo "$best"
}

total_bytes=0
one_at_a_time=0
matcher_alone=0
for f in "${files[@]}"; do
  total_bytes=$((total_bytes + $(stat -c %s "$f")))
  s=$(best_seconds "$bench" --unordered --search "$query" "$f")
  one_at_a_time=$(awk "BEGIN{print $one_at_a_time + $s}")
  s=$(best_seconds "$search_bench" "$f" "$query")
  matcher_alone=$(awk "BEGIN{print $matcher_alone + $s}")
done
threads=$("$bench" "${files[0]}" | field threads)
processes=""
for ((r = 0; r < repeats; r++)); do
  start=$(date +%s.%N)
  printf '%s\0' "${files[@]}" | xargs -0 -P "$threads" -n 1 "$bench" --search "$query" >/dev/null
  s=$(awk "BEGIN{print $(date +%s.%N) - $start}")
  if [ -z "$processes" ] || awk "BEGIN{exit !($s < $processes)}"; then processes=$s; fi
done
unordered=$(best_seconds "$bench" --unordered --search "$query" "${files[@]}")
ordered=$(best_seconds "$bench" --ordered --search "$query" "${files[@]}")

echo "load average before: $load_before after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files=${#files[@]} bytes=$total_bytes query=$query"
awk -v b="$total_bytes" -v one="$one_at_a_time" -v u="$unordered" -v o="$ordered" \
    -v p="$processes" -v t="$threads" -v m="$matcher_alone" 'BEGIN {
  printf "search_bench  seconds=%.3f MBps=%.1f (summed over the files)\n", m, b / m / 1e6
  printf "one-at-a-time seconds=%.3f MBps=%.1f overhead over search_bench=%.1f%%\n", one,
         b / one / 1e6, (one / m - 1) * 100
  printf "%d processes  seconds=%.3f MBps=%.1f ratio=%.2f\n", t, p, b / p / 1e6, one / p
  printf "unordered     seconds=%.3f MBps=%.1f ratio=%.2f\n", u, b / u / 1e6, one / u
  printf "ordered       seconds=%.3f MBps=%.1f ratio=%.2f\n", o, b / o / 1e6, one / o
}'

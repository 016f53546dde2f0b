#!/usr/bin/env bash
# The reader's rows of the throughput table, measured with build/bench/read_bench:
#   gzip:  read_bench on a gzip -6 file against `zcat > /dev/null` on the same
#          file, run interleaved; the ratio is zcat's seconds over read_bench's,
#          which is read_bench's rate over zcat's;
#   plain: read_bench on the plain file, in MB/s.
# The plain file is the 18 real treebanks of ../shared/data/ud without empty
# nodes or enhanced dependencies, concatenated 8 times (233 MB); the gzip file
# is that file packed with gzip -6. Both are made under $QUORINDALE_BENCH_DIR
# (/tmp/quorindale-reader-bench by default) when missing, and kept for the
# next run. Every figure is the best and the median of REPEATS runs (3 by
# default); the files are read once before, so that they are page-cached.
# Usage: bench/reader_ratios.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
read_bench="${QUORINDALE_BUILD_DIR:-$root/build}/bench/read_bench"
ud="$root/../shared/data/ud"
work="${QUORINDALE_BENCH_DIR:-/tmp/quorindale-reader-bench}"
repeats=${REPEATS:-3}
plain="$work/ud-x8.conllu"
packed="$plain.gz"

mkdir -p "$work"
if [ ! -s "$plain" ]; then
  files=()
  while IFS=$'\t' read -r path _ _ _ _ empty enhanced _; do
    [ "$path" = path ] && continue
    [ "$empty" = 0 ] && [ "$enhanced" = 0 ] && files+=("$ud/$path")
  done <"$ud/MANIFEST.tsv"
  for _ in 1 2 3 4 5 6 7 8; do cat "${files[@]}"; done >"$plain.part"
  mv "$plain.part" "$plain"
fi
if [ ! -s "$packed" ] || [ "$packed" -ot "$plain" ]; then
  gzip -6 -c "$plain" >"$packed.part"
  mv "$packed.part" "$packed"
fi
cat "$plain" "$packed" >/dev/null

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
seconds_of() {  # wall seconds of "$@", output discarded
  local start
  start=$(date +%s.%N)
  "$@" >/dev/null
  awk "BEGIN{printf \"%.3f\", $(date +%s.%N) - $start}"
}
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
gzip_seconds=()
zcat_seconds=()
plain_rates=()
for ((r = 0; r < repeats; r++)); do
  gzip_line=$("$read_bench" "$packed")
  gzip_seconds+=("$(field seconds <<<"$gzip_line")")
  zcat_seconds+=("$(seconds_of zcat "$packed")")
  plain_line=$("$read_bench" "$plain")
  plain_rates+=("$(field MBps <<<"$plain_line")")
done

echo "load average before: $load_before after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "gzip  $(cut -d' ' -f2-5 <<<"$gzip_line")"
awk -v rb="$(best "${gzip_seconds[@]}")" -v rm="$(median "${gzip_seconds[@]}")" \
    -v zb="$(best "${zcat_seconds[@]}")" -v zm="$(median "${zcat_seconds[@]}")" 'BEGIN {
  printf "gzip  read_bench seconds best=%.3f median=%.3f; zcat seconds best=%.3f median=%.3f\n",
         rb, rm, zb, zm
  printf "gzip  ratio to zcat best=%.2f median=%.2f\n", zb / rb, zm / rm
}'
echo "plain $(cut -d' ' -f2-5 <<<"$plain_line")"
echo "plain read_bench MBps best=$(sort -gr <(printf '%s\n' "${plain_rates[@]}") | head -1)" \
  "median=$(median "${plain_rates[@]}")"

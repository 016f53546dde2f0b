#!/usr/bin/env bash
# Measures the streams against what bounds them, with the programs of
# build/bench, and prints each ratio with its best and median over REPEATS
# rounds; the programs compared run interleaved in every round, so that a
# change of machine load hits them alike:
#   1. makes, under a temporary directory, one file of ~233 MB (the real
#      treebanks of ../shared/data/ud without empty nodes or enhanced
#      dependencies, joined, 8 times) and 16 files of ~25 MB (each one of those
#      treebanks repeated);
#   2. trees: stream_bench's tree stream over the big file, ordered and
#      unordered, against read_bench (the reader alone) on it;
#   3. search over the 16 files: the stream, unordered and ordered, against the
#      16 one-file stream_bench runs as separate processes, as many at a time
#      as the pool has threads (what the machine gives without any sharing
#      between the files);
#   4. one-file search: the stream over each file alone (read in the producer
#      thread) against search_bench (the matcher on the reader, no stream) on
#      the same file, summed over the 16 files;
#   then the same bounds once more, without any stream, holding what the
#   streams must hold while they run (see read_bench, search_bench and
#   parallel_bench): the ceilings of steps 2 to 4 on this machine:
#      trees: read_bench holding the trees it reads in one millisecond (the
#      longest a waiting consumer is left without a wake-up);
#      16 files: parallel_bench, the 16 files searched on as many threads of
#      one process as the pool has, holding nothing, holding the matches in
#      runs of 500 (an unordered stream's batches) and holding each file's
#      matches to its end (an ordered stream's files read ahead);
#      one-file search: search_bench holding the matches in runs of 500;
#   5. with a CPython >= 3.12 (QUORINDALE_PYTHON, else the first found), 8
#      Python threads each iterating its own stream over its own file against
#      the same streams one after another (bench/py_bench.py --threads 8, with
#      the same query), ordered and unordered, beside the C++ processes'
#      ceiling;
#   6. bench/reader_ratios.sh, for the reader's own rows (gzip and plain).
# The files are deleted at the end.
# Usage: bench/stream_scaling.sh [QUERY]   (REPEATS=3 by default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${QUORINDALE_BUILD_DIR:-$root/build}"
bench="$build/bench/stream_bench"
search_bench="$build/bench/search_bench"
read_bench="$build/bench/read_bench"
parallel_bench="$build/bench/parallel_bench"
ud="$root/../shared/data/ud"
query=${1:-'MATCH { V [upos="VERB"]; N [upos="NOUN"]; V -[obj]-> N; }'}
repeats=${REPEATS:-3}
target_bytes=$((25 * 1000 * 1000))

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d /tmp/quorindale-scaling-XXXXXX)
trap 'rm -rf "$work"' EXIT

clean=()
while IFS=$'\t' read -r path bytes _ _ _ empty enhanced _; do
  [ "$path" = path ] && continue
  [ "$empty" = 0 ] && [ "$enhanced" = 0 ] && clean+=("$ud/$path")
done <"$ud/MANIFEST.tsv"
big="$work/big.conllu"
for ((copy = 0; copy < 8; copy++)); do cat "${clean[@]}" >>"$big"; done
files=()
for source in "${clean[@]:0:16}"; do
  out="$work/$(basename "$source")"
  : >"$out"
  while (($(stat -c %s "$out") < target_bytes)); do cat "$source" >>"$out"; done
  files+=("$out")
done
threads=$("$bench" "${files[0]}" | sed -n 's/.* threads=\([0-9]*\).*/\1/p')
# The trees read_bench reads in one millisecond.
per_ms=$("$read_bench" "$big" |
  awk '{for (i = 1; i <= NF; ++i) {split($i, kv, "="); v[kv[1]] = kv[2]}}
       END {printf "%d", v["trees"] / v["seconds"] / 1000}')

declare -A runs  # label -> the seconds of each round, space-separated
seconds_of() { sed -n 's/.* seconds=\([^ ]*\).*/\1/p'; }
record() {  # record LABEL COMMAND...: runs the command once, keeps its seconds
  local label=$1
  shift
  runs[$label]+="$("$@" | seconds_of) "
}
record_wall() {  # as record, for a command that prints no seconds of its own
  local label=$1 start
  shift
  start=$(date +%s.%N)
  "$@" >/dev/null
  runs[$label]+="$(awk "BEGIN{print $(date +%s.%N) - $start}") "
}
processes() {
  printf '%s\0' "${files[@]}" | xargs -0 -P "$threads" -n 1 "$bench" --search "$query"
}
summed() {  # summed LABEL COMMAND...: the command over each of the 16 files in turn
  local label=$1 total=0 s
  shift
  for f in "${files[@]}"; do
    s=$("$@" "$f" | seconds_of)
    total=$(awk "BEGIN{print $total + $s}")
  done
  runs[$label]+="$total "
}
searched() {  # searched LABEL [OPTION...]: search_bench over each of the 16 files in turn
  local label=$1 total=0 s
  shift
  # search_bench takes the query after the file.
  for f in "${files[@]}"; do
    s=$("$search_bench" "$@" "$f" "$query" | seconds_of)
    total=$(awk "BEGIN{print $total + $s}")
  done
  runs[$label]+="$total "
}

for ((round = 0; round < repeats; round++)); do
  record read "$read_bench" "$big"
  record trees_ordered "$bench" --ordered "$big"
  record trees_unordered "$bench" --unordered "$big"
  record_wall processes processes
  record unordered "$bench" --unordered --search "$query" "${files[@]}"
  record ordered "$bench" --ordered --search "$query" "${files[@]}"
  searched search_bench
  summed one_at_a_time "$bench" --unordered --search "$query"
  record read_held "$read_bench" --hold "$per_ms" "$big"
  record in_process "$parallel_bench" "$threads" "$query" "${files[@]}"
  record in_process_batches "$parallel_bench" --hold 500 "$threads" "$query" "${files[@]}"
  record in_process_files "$parallel_bench" --hold-file "$threads" "$query" "${files[@]}"
  searched search_bench_batches --hold 500
done

best() { tr ' ' '\n' <<<"${runs[$1]}" | grep . | sort -g | head -1; }
median() { tr ' ' '\n' <<<"${runs[$1]}" | grep . | sort -g | awk '{v[NR] = $1}
  END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
row() {  # row TEXT NUMERATOR DENOMINATOR NOTE: the ratio NUMERATOR / DENOMINATOR
  awk -v text="$1" -v nb="$(best "$2")" -v nm="$(median "$2")" -v db="$(best "$3")" \
      -v dm="$(median "$3")" -v note="$4" 'BEGIN {
    printf "%-44s best %.3fs / %.3fs = %.2f  median %.3fs / %.3fs = %.2f  (%s)\n",
           text, nb, db, nb / db, nm, dm, nm / dm, note
  }'
}

echo "load average before: $load_before after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "big file: $(stat -c %s "$big") bytes; 16 files: $(cat "${files[@]}" | wc -c) bytes;" \
  "$threads pool threads; $repeats rounds; query=$query"
row "trees ordered: read_bench / stream" read trees_ordered "target >= 0.85"
row "trees unordered: read_bench / stream" read trees_unordered "target >= 0.85"
row "16 files unordered: processes / stream" processes unordered "target >= 0.95"
row "16 files ordered: processes / stream" processes ordered "target >= 0.90"
row "one-file search: stream / search_bench" one_at_a_time search_bench "target <= 1.05"
echo "the same bounds holding what the streams hold, without a stream (the ceilings):"
row "trees: read_bench / holding ${per_ms} (1 ms)" read read_held "ceiling of the trees rows"
row "16 files: processes / one process" processes in_process "ceiling of the 16-file rows"
row "16 files: processes / one, batches held" processes in_process_batches \
  "ceiling of the unordered row"
row "16 files: processes / one, files held" processes in_process_files "ceiling of the ordered row"
row "one-file search: batches held / search_bench" search_bench_batches search_bench \
  "ceiling of the one-file row"

python=${QUORINDALE_PYTHON:-}
if [ -z "$python" ]; then
  for candidate in python3 "$HOME"/.pyenv/versions/3.1[2-9]*/bin/python3; do
    if command -v "$candidate" >/dev/null &&
      "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 12))' 2>/dev/null; then
      python=$candidate
      break
    fi
  done
fi
if [ -n "$python" ]; then
  echo "8 Python threads against the same streams one after another (targets: trees >= 3," \
    "search >= 4):"
  for mode in --ordered --unordered; do
    flag=$([ "$mode" = --unordered ] && echo --unordered || true)
    QUORINDALE_BUILD_DIR="$build" "$python" "$root/bench/py_bench.py" --repeat "$repeats" \
      --query "$query" $flag --threads 8 "${files[@]:0:8}"
  done
else
  echo "no CPython >= 3.12 found: the Python rows are left out (set QUORINDALE_PYTHON)"
fi

echo "the reader's rows:"
QUORINDALE_BUILD_DIR="$build" REPEATS="$repeats" bash "$root/bench/reader_ratios.sh"

#!/usr/bin/env bash
# Runs the directory benchmark: for generated directories of 1,000,000 entries and 50 classes of
# every shape, wc -l, the mawk census one-liner and dirclient_bench (load, census of every class
# over the subtree, peak memory; then again reading every name), on all processors and pinned to
# two, each as a ratio to wc -l and mawk; then how the time grows with 10 times the entries and
# 10 times the classes.
#
#   bench/dirclient/run.sh [BUILD_DIR] [DATA_DIR] [RUNS]
# The generated files stay in DATA_DIR (default $TMPDIR/objtally-bench) for the next run.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../common/shapes.sh
source "$root/bench/common/shapes.sh"
build=${1:-build}
data=${2:-${TMPDIR:-/tmp}/objtally-bench}
runs=${3:-3}
mkdir -p "$data"
bench_require "$build/gen_directory" "$build/dirclient_bench"

# The best load + census of the runs; the whole report of that run in the file $report.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
best_bench() {
  local best="" out t i
  for ((i = 0; i < runs; i++)); do
    out=$("$@")
    t=$(echo "$out" | sed -n 's/.*load + census \([0-9.]*\) s/\1/p')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN{exit !(t < b)}'; then
      best=$t
      echo "$out" >"$report"
    fi
  done
  echo "$best"
}

file_for() { echo "$data/directory-$1-$2-${3/:/-}.ldif"; }

echo "times in seconds, best of $runs runs; $(nproc) processors, pinned runs on $BENCH_TWO_CORES"
printf '%-17s %5s %6s %6s | %6s %5s %5s %6s %5s | %6s %5s %5s %6s %5s | %5s\n' "shape:order" \
  "MB" "wc -l" "mawk" "count" "/wc" "/mawk" "names" "/wc" "2 cpu" "/wc" "/mawk" "names" "/wc" \
  "B/ent"
for shape in $BENCH_SHAPES; do
  file=$(file_for 1000000 50 "$shape")
  bench_generate "$build/gen_directory" "$file" 1000000 50 "$shape"
  cat "$file" >/dev/null  # the file in the page cache for every contender alike
  wc=$(bench_seconds "$runs" wc -l "$file")
  mawk=$(bench_seconds "$runs" census_mawk "$file")
  count=$(best_bench "$build/dirclient_bench" "$file")
  perEntry=$(sed -n 's/.*file + \([0-9.]*\) bytes per object.*/\1/p' "$report")
  names=$(best_bench "$build/dirclient_bench" "$file" --names)
  count2=$(best_bench bench_two_cores "$build/dirclient_bench" "$file")
  names2=$(best_bench bench_two_cores "$build/dirclient_bench" "$file" --names)
  printf '%-17s %5d %6s %6s | %6s %5s %5s %6s %5s | %6s %5s %5s %6s %5s | %5s\n' "$shape" \
    $(($(stat -c %s "$file") / 1000000)) "$wc" "$mawk" \
    "$count" "$(bench_ratio "$count" "$wc")" "$(bench_ratio "$count" "$mawk")" \
    "$names" "$(bench_ratio "$names" "$wc")" \
    "$count2" "$(bench_ratio "$count2" "$wc")" "$(bench_ratio "$count2" "$mawk")" \
    "$names2" "$(bench_ratio "$names2" "$wc")" "$perEntry"
done

echo "== growth (units:tree)"
declare -A total
for size in 100000:50 1000000:50 1000000:500; do
  entries=${size%%:*}
  classes=${size##*:}
  file=$(file_for "$entries" "$classes" units:tree)
  bench_generate "$build/gen_directory" "$file" "$entries" "$classes" units:tree
  cat "$file" >/dev/null
  total[$size]=$(best_bench "$build/dirclient_bench" "$file")
  echo "$entries entries, $classes classes: $(sed -n 's/^load/load/p' "$report")"
done
bench_check "10 x entries: times the time" \
  "$(bench_ratio "${total[1000000:50]}" "${total[100000:50]}")" 12
bench_check "10 x classes: times the time" \
  "$(bench_ratio "${total[1000000:500]}" "${total[1000000:50]}")" 1.5

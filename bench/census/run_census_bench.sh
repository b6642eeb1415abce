#!/usr/bin/env bash
# The whole program on generated directories of every shape, next to the tools an administrator
# would use, on all processors and pinned to two:
#   wc -l                 reading the file once (the floor)
#   mawk census           counting objectClass lines, knowing nothing of the tree
#   objtally -s -c        the census in line mode (standard output a pipe)
#   objtally -s -r -c     the same, writing OBJTALLY.RPT in place of the one of the run before
# then one large interleaved directory, its time against the smaller one's and its peak memory.
# Every contender runs once in each round, in turn, and keeps its best time.
# Usage: bash bench/census/run_census_bench.sh [binary dir] [entries] [classes] [runs] [large]
#   large: entries of the large directory (default 10000000, about 2 GB; 0 leaves it out)
#   BENCH_BASELINE=DIR also runs DIR/objtally (an older build) on the same files, side by side.
# The files go to a temporary folder under $TMPDIR (or /tmp), removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../common/shapes.sh
source "$root/bench/common/shapes.sh"
bin=$(cd "${1:-$root/build}" && pwd)
entries=${2:-1000000}
classes=${3:-50}
runs=${4:-3}
large=${5:-10000000}

objtally=$bin/objtally
generator=$bin/gen_directory
bench_require "$objtally" "$generator"

work=$(mktemp -d "${TMPDIR:-/tmp}/objtally-census-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

baseline=${BENCH_BASELINE:+$(cd "$BENCH_BASELINE" && pwd)/objtally}
[ -z "$baseline" ] || bench_require "$baseline"
census_plain() { "${1:-$objtally}" -s -c | cat; }
# Each run replaces the report of the run before, as a user's next run does.
census_report() { "${1:-$objtally}" -s -r -c | cat; }
# Each build runs in a folder of its own, with its own report.
mkdir -p "$work/new" "$work/old"

# One run of a contender, in the folder of its build; each is named as the array of its times.
declare ldif_now=""
run_contender() {
  case $1 in
    wc_all) wc -l "$ldif_now" ;;
    mawk_all) census_mawk "$ldif_now" ;;
    plain_all) cd "$work/new" && census_plain ;;
    report_all) cd "$work/new" && census_report ;;
    plain_two) cd "$work/new" && "$objtally" -s -c ;;  # pinned by bench_rounds
    report_two) cd "$work/new" && census_report ;;
    old_plain_all) cd "$work/old" && census_plain "$baseline" ;;
    old_report_all) cd "$work/old" && census_report "$baseline" ;;
    old_plain_two) cd "$work/old" && "$baseline" -s -c ;;
    old_report_two) cd "$work/old" && census_report "$baseline" ;;
  esac
  cd "$work"
}

# Measures one file on all processors and on two, every contender in turn in each round; keeps
# the times in the globals below.
declare -A plain_all plain_two report_all report_two wc_all mawk_all peak bytes
declare -A old_plain_all old_plain_two old_report_all old_report_two old_peak
measure() {
  local key=$1 ldif=$2 name
  # The generator's first entry is the root of the tree; the census starts from [Root].
  printf 'DIRECTORY = %s\n' "$ldif" >"$work/new/NET.CFG"
  cp "$work/new/NET.CFG" "$work/old/NET.CFG"
  rm -f "$work/new/OBJTALLY.RPT" "$work/old/OBJTALLY.RPT"
  cat "$ldif" >/dev/null  # in the page cache for every contender alike
  bytes[$key]=$(stat -c %s "$ldif")
  ldif_now=$ldif
  local names=(wc_all mawk_all plain_all report_all plain_two report_two)
  [ -z "$baseline" ] || names+=(old_plain_all old_report_all old_plain_two old_report_two)
  local -A best=()
  bench_rounds "$runs" best run_contender "${names[@]}"
  for name in "${names[@]}"; do
    local -n times=$name
    times[$key]=${best[$name]}
    unset -n times
  done
  cd "$work/new" && peak[$key]=$(bench_peak_kib "$objtally" -s -c)
  [ -z "$baseline" ] || { cd "$work/old" && old_peak[$key]=$(bench_peak_kib "$baseline" -s -c); }
  cd "$work"
}

# The baseline's figures of one file, below its row.
baseline_row() {
  local key=$1 n=$2
  [ -n "$baseline" ] || return 0
  printf '  %-15s %5s %6s %6s %6s %5s %5s %6s %5s | %6s %5s %5s %6s %5s | %5s\n' "baseline" "" "" "" \
    "${old_plain_all[$key]}" "$(bench_ratio "${old_plain_all[$key]}" "${wc_all[$key]}")" \
    "$(bench_ratio "${old_plain_all[$key]}" "${mawk_all[$key]}")" "${old_report_all[$key]}" \
    "$(bench_ratio "${old_report_all[$key]}" "${old_plain_all[$key]}")" \
    "${old_plain_two[$key]}" "$(bench_ratio "${old_plain_two[$key]}" "${wc_all[$key]}")" \
    "$(bench_ratio "${old_plain_two[$key]}" "${mawk_all[$key]}")" "${old_report_two[$key]}" \
    "$(bench_ratio "${old_report_two[$key]}" "${old_plain_two[$key]}")" \
    "$(awk -v p="${old_peak[$key]}" -v s="${bytes[$key]}" -v n="$n" \
      'BEGIN{printf "%.0f", (p * 1024 - s) / n}')"
}

row() {  # row KEY ENTRIES
  local key=$1 n=$2 perEntry
  perEntry=$(awk -v p="${peak[$key]}" -v s="${bytes[$key]}" -v n="$n" \
    'BEGIN{printf "%.0f", (p * 1024 - s) / n}')
  printf '%-17s %5d %6s %6s %6s %5s %5s %6s %5s | %6s %5s %5s %6s %5s | %5s\n' "$key" \
    $((bytes[$key] / 1000000)) "${wc_all[$key]}" "${mawk_all[$key]}" \
    "${plain_all[$key]}" "$(bench_ratio "${plain_all[$key]}" "${wc_all[$key]}")" \
    "$(bench_ratio "${plain_all[$key]}" "${mawk_all[$key]}")" "${report_all[$key]}" \
    "$(bench_ratio "${report_all[$key]}" "${plain_all[$key]}")" \
    "${plain_two[$key]}" "$(bench_ratio "${plain_two[$key]}" "${wc_all[$key]}")" \
    "$(bench_ratio "${plain_two[$key]}" "${mawk_all[$key]}")" "${report_two[$key]}" \
    "$(bench_ratio "${report_two[$key]}" "${plain_two[$key]}")" "$perEntry"
}

header() {
  echo "times in seconds, best of $runs rounds (each runs every contender in turn); $(nproc)" \
    "processors, pinned runs on $BENCH_TWO_CORES"
  printf '%-17s %5s %6s %6s %6s %5s %5s %6s %5s | %-32s | %5s\n' "" "" "" "" \
    "all processors" "" "" "" "" "two processors" "B/ent"
  printf '%-17s %5s %6s %6s %6s %5s %5s %6s %5s | %6s %5s %5s %6s %5s | %5s\n' "shape:order" \
    "MB" "wc -l" "mawk" "-s -c" "/wc" "/mawk" "-s -r" "/-s" "-s -c" "/wc" "/mawk" "-s -r" "/-s" \
    "peak"
}

echo "directories of $entries entries, $classes classes"
header
for shape in $BENCH_SHAPES; do
  ldif=$work/$shape.ldif
  bench_generate "$generator" "$ldif" "$entries" "$classes" "$shape"
  measure "$shape" "$ldif"
  row "$shape" "$entries"
  baseline_row "$shape" "$entries"
  [ "$shape" = units:interleaved ] && [ "$large" != 0 ] || rm -f "$ldif"
done

if [ "$large" != 0 ]; then
  ldif=$work/large.ldif
  bench_generate "$generator" "$ldif" "$large" "$classes" units:interleaved
  measure large "$ldif"
  rm -f "$work/units:interleaved.ldif"
  echo "== $large entries, interleaved"
  header
  row large "$large"
  baseline_row large "$large"
  rm -f "$ldif"
fi

echo "== targets"
worst() {  # worst ARRAY_A ARRAY_B: the largest A[key] / B[key] over the shapes
  local -n a=$1 b=$2
  local key w=0
  for key in $BENCH_SHAPES; do
    w=$(awk -v w="$w" -v r="$(bench_ratio "${a[$key]}" "${b[$key]}")" 'BEGIN{print ((r + 0 > w + 0) ? r : w)}')
  done
  echo "$w"
}
for cores in all two; do
  plain=plain_$cores report=report_$cores
  echo "$cores processors:"
  bench_check "-s -c / wc -l, worst shape (aim 3)" "$(worst "$plain" wc_all)" 4
  bench_check "-s -c / mawk census, worst shape" "$(worst "$plain" mawk_all)" 0.5
  bench_check "-s -r -c / -s -c, worst shape" "$(worst "$report" "$plain")" 2
  if [ "$large" != 0 ]; then
    declare -n p=$plain
    bench_check "$large entries / $entries entries, interleaved, -s -c" \
      "$(bench_ratio "${p[large]}" "${p[units:interleaved]}")" \
      "$(awk -v a="$large" -v b="$entries" 'BEGIN{printf "%.1f", 1.1 * a / b}')"
    unset -n p
  fi
done
if [ -n "${plain_two[units:interleaved]:-}" ]; then
  bench_check "two processors: -s -c / mawk census, units:interleaved" \
    "$(bench_ratio "${plain_two[units:interleaved]}" "${mawk_all[units:interleaved]}")" 1
fi
if [ "$large" != 0 ]; then
  bench_check "$large entries: peak bytes per entry over the file" \
    "$(awk -v p="${peak[large]}" -v s="${bytes[large]}" -v n="$large" \
      'BEGIN{printf "%.1f", (p * 1024 - s) / n}')" 100
fi

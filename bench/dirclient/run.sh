#!/usr/bin/env bash
# Runs the directory benchmark: generates directories of 100,000 and 1,000,000 entries (50
# classes) and one of 1,000,000 entries with 500 classes, then for each prints wc -l, the mawk
# census one-liner and dirclient_bench (load, census of every class over the subtree, peak
# memory), and finally the growth ratios.
#
#   bench/dirclient/run.sh [BUILD_DIR] [DATA_DIR]
set -euo pipefail

build=${1:-build}
data=${2:-${TMPDIR:-/tmp}/objtally-bench}
mkdir -p "$data"
for tool in gen_directory dirclient_bench; do
  if [ ! -x "$build/$tool" ]; then
    echo "run.sh: $build/$tool is missing: cmake --build $build --target $tool" >&2
    exit 1
  fi
done
command -v mawk >/dev/null || { echo "run.sh: mawk is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }

seconds() {  # seconds COMMAND...: the wall time of the command, its output thrown away
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f", b - a}'
}

census_awk='BEGIN{RS="";FS="\n"} {for(i=1;i<=NF;i++) if ($i ~ /^objectClass: /){c[substr($i,14)]++; break}} END{for(k in c) print c[k], k}'

declare -A total
for shape in 100000:50 1000000:50 1000000:500; do
  entries=${shape%%:*}
  classes=${shape##*:}
  file="$data/directory-$entries-$classes.ldif"
  [ -s "$file" ] || "$build/gen_directory" --entries "$entries" --classes "$classes" --seed 1 --output "$file"
  cat "$file" >/dev/null  # the file in the page cache for every contender alike
  echo "== $entries entries, $classes classes: $(du -m "$file" | cut -f1) MB"
  echo "wc -l:            $(seconds wc -l "$file") s"
  echo "mawk census:      $(seconds mawk "$census_awk" "$file") s"
  best=""
  for run in 1 2 3; do  # the best of three runs
    out=$("$build/dirclient_bench" "$file")
    t=$(echo "$out" | sed -n 's/.*load + census \([0-9.]*\) s/\1/p')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN{exit !(t < b)}'; then best=$t; report=$out; fi
  done
  echo "$report" | sed 's/^/dirclient_bench:  /'
  total[$shape]=$best
done
echo "== growth"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a / b}'; }
echo "10 x entries: $(ratio "${total[1000000:50]}" "${total[100000:50]}") x the time (at most 12)"
echo "10 x classes: $(ratio "${total[1000000:500]}" "${total[1000000:50]}") x the time (at most 1.5)"

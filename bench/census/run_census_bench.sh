#!/usr/bin/env bash
# The whole program on a large generated directory, next to the tools an administrator would use:
#   wc -l                 reading the file once (the floor)
#   mawk census           counting objectClass lines, knowing nothing of the tree
#   objtally -s -c        the census in line mode (standard output a pipe)
#   objtally -s -r -c     the same, writing OBJTALLY.RPT; compared with writing the report's bytes
# Usage: bash bench/census/run_census_bench.sh [binary dir] [entries] [classes] [runs]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-$root/build}" && pwd)
entries=${2:-1000000}
classes=${3:-50}
runs=${4:-3}

objtally=$bin/objtally
generator=$bin/gen_directory
for tool in "$objtally" "$generator"; do
  [ -x "$tool" ] || { echo "missing $tool: build the default preset first" >&2; exit 1; }
done
command -v mawk >/dev/null || { echo "mawk is missing (bash scripts/bootstrap.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/objtally-census-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
ldif=$work/directory.ldif
"$generator" --entries "$entries" --classes "$classes" --output "$ldif" >/dev/null
# The generator's first entry is the root of the tree; the census starts from [Root].
printf 'DIRECTORY = directory.ldif\n' >"$work/NET.CFG"
cd "$work"

# Best of the runs, in seconds, of a command given as arguments; its output goes to /dev/null.
best_of() {
  local best="" elapsed
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    elapsed=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || (($(echo "$elapsed < $best" | bc -l))); then best=$elapsed; fi
  done
  printf '%.3f' "$best"
}

peak_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

census_mawk() {
  mawk 'BEGIN{RS="";FS="\n"} {for(i=1;i<=NF;i++) if ($i ~ /^objectClass: /){c[substr($i,14)]++; break}} END{for(k in c) print c[k], k}' "$ldif"
}
census_plain() { "$objtally" -s -c | cat; }
census_report() { rm -f OBJTALLY.RPT; "$objtally" -s -r -c | cat; }

size=$(stat -c %s "$ldif")
lines=$(wc -l <"$ldif")
t_wc=$(best_of wc -l "$ldif")
t_mawk=$(best_of census_mawk)
t_plain=$(best_of census_plain)
t_report=$(best_of census_report)
report_bytes=$(stat -c %s OBJTALLY.RPT)
cp OBJTALLY.RPT report.copy
write_bytes() { rm -f written.copy; cat report.copy >written.copy; }
t_write=$(best_of write_bytes)
m_plain=$(peak_kib "$objtally" -s -c)
m_report=$(peak_kib "$objtally" -s -r -c)
total_line=$("$objtally" -s -c | grep 'Total objects found')

echo "directory: $entries entries, $classes classes, $size bytes, $lines lines (best of $runs runs)"
echo "$total_line"
printf '%-34s %8s s\n' "wc -l" "$t_wc"
printf '%-34s %8s s\n' "mawk census" "$t_mawk"
printf '%-34s %8s s   peak %s KiB\n' "objtally -s -c (line mode)" "$t_plain" "$m_plain"
printf '%-34s %8s s   peak %s KiB\n' "objtally -s -r -c (line mode)" "$t_report" "$m_report"
printf '%-34s %8s s   (%s bytes)\n' "writing the report's bytes (cat)" "$t_write" "$report_bytes"
printf '%-34s %8.3f s\n' "report cost (-r minus plain)" "$(echo "$t_report - $t_plain" | bc -l)"
printf '%-34s %8.2f\n' "objtally -s -c / mawk" "$(echo "$t_plain / $t_mawk" | bc -l)"
printf '%-34s %8.2f\n' "objtally -s -c / wc -l" "$(echo "$t_plain / $t_wc" | bc -l)"
printf '%-34s %8.1f\n' "peak bytes per entry over the file" \
  "$(echo "($m_plain * 1024 - $size) / $entries" | bc -l)"

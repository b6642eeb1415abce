# Sourced by the benchmark scripts: the shapes of generated directories every benchmark runs,
# generating them, and timing commands side by side.
#
#   BENCH_SHAPES      the shapes, each SHAPE:ORDER as gen_directory takes them
#   BENCH_TWO_CORES   the two processors of the pinned runs (default 0,1)

BENCH_SHAPES=${BENCH_SHAPES:-"units:tree units:interleaved units:reversed units:shuffled wide:tree wide:shuffled deep:tree deep:shuffled"}
BENCH_TWO_CORES=${BENCH_TWO_CORES:-0,1}

# bench_generate GENERATOR FILE ENTRIES CLASSES SHAPE:ORDER: writes the file unless it is there.
bench_generate() {
  local generator=$1 file=$2 entries=$3 classes=$4 shape=${5%%:*} order=${5##*:}
  [ -s "$file" ] && return 0
  "$generator" --entries "$entries" --classes "$classes" --shape "$shape" --order "$order" \
    --seed 1 --output "$file.part" && mv "$file.part" "$file"
}

# bench_seconds RUNS COMMAND...: the best wall time of the runs, in seconds; output thrown away.
bench_seconds() {
  local runs=$1 best="" start end elapsed i
  shift
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    elapsed=$((end - start))
    if [ -z "$best" ] || ((elapsed < best)); then best=$elapsed; fi
  done
  awk -v ns="$best" 'BEGIN{printf "%.3f", ns / 1e9}'
}

# bench_rounds RUNS RESULTS RUNNER NAME...: the best wall time of each named contender, in
# seconds, into the associative array RESULTS. Each of the RUNS rounds runs every contender once,
# in turn ("RUNNER NAME" runs one; output thrown away), so that all of them meet the machine in
# the same states: on a shared or virtual machine its speed drifts from minute to minute, and
# contenders timed one after another would be compared across that drift. After each contender,
# untimed, the file data it wrote is written out, so that the next one does not share the
# processors with that writing. Contenders named *_two run pinned to BENCH_TWO_CORES: the shell
# itself is pinned before the clock starts and let go after it stops, so that the time is the
# contender's alone, as the others', and not also that of starting a pinning command.
bench_rounds() {
  local runs=$1 runner=$3 round name start end
  local -n results=$2
  shift 3
  local -A fastest=()
  local everywhere
  everywhere=$(taskset -pc $$ | sed 's/.*: //')
  for ((round = 0; round < runs; round++)); do
    for name in "$@"; do
      [[ $name == *_two ]] && taskset -pc "$BENCH_TWO_CORES" $$ >/dev/null
      start=$(date +%s%N)
      "$runner" "$name" >/dev/null
      end=$(date +%s%N)
      [[ $name == *_two ]] && taskset -pc "$everywhere" $$ >/dev/null
      sync
      if [ -z "${fastest[$name]:-}" ] || ((end - start < fastest[$name])); then
        fastest[$name]=$((end - start))
      fi
    done
  done
  for name in "$@"; do
    results[$name]=$(awk -v ns="${fastest[$name]}" 'BEGIN{printf "%.3f", ns / 1e9}')
  done
}

# bench_peak_kib COMMAND...: the command's peak resident memory in KiB.
bench_peak_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

# bench_ratio A B: A / B with two decimals.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}'; }

# bench_check NAME VALUE LIMIT: one line saying whether VALUE is at most LIMIT.
bench_check() {
  local verdict
  verdict=$(awk -v v="$2" -v l="$3" 'BEGIN{print ((v + 0 <= l + 0) ? "pass" : "FAIL")}')
  printf '  %-62s %8s <= %-6s %s\n' "$1" "$2" "$3" "$verdict"
}

# bench_two_cores COMMAND...: the command pinned to the two processors.
bench_two_cores() { taskset -c "$BENCH_TWO_CORES" "$@"; }

# census_mawk FILE: the census an administrator would write, counting each record's first
# objectClass and knowing nothing of the tree.
census_mawk() {
  mawk 'BEGIN{RS="";FS="\n"} {for(i=1;i<=NF;i++) if ($i ~ /^objectClass: /){c[substr($i,14)]++; break}} END{for(k in c) print c[k], k}' "$1"
}

bench_require() {
  local tool
  for tool in "$@"; do
    [ -x "$tool" ] || { echo "missing $tool: build the default preset first" >&2; exit 1; }
  done
  command -v mawk >/dev/null || { echo "mawk is missing (bash scripts/bootstrap.sh)" >&2; exit 1; }
  command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
}

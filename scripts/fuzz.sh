#!/usr/bin/env bash
# Runs a fuzzing campaign: builds the harnesses of fuzz/ with the fuzz preset (clang, libFuzzer,
# ASan and UBSan) and fuzzes each in turn on all cores, then reports per harness the executions,
# the coverage (edges and features), the corpus, the time and what was found.
#
#   bash scripts/fuzz.sh [seconds] [harness...]     seconds per harness, default 60; default all
#
# FUZZ_JOBS sets the cores (default: all). Corpora, logs and findings live in FUZZ_WORK (default
# /tmp/objtally-fuzz), never in the repository: each harness starts from its seed corpus in
# fuzz/corpus/ and what it kept before, and the kept corpus is merged down to the inputs that add
# coverage once it passes 2000 files. An input that crashes, takes over 1 s or over 2 GB is kept
# in FUZZ_WORK/<harness>/findings/; the report counts those of this campaign.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
case $seconds in '' | *[!0-9]*)
  echo "usage: $0 [seconds] [harness...]" >&2
  exit 2
  ;;
esac
jobs=${FUZZ_JOBS:-$(nproc)}
work=${FUZZ_WORK:-/tmp/objtally-fuzz}
source=$PWD

bash scripts/bootstrap.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" >/dev/null

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for folder in fuzz/corpus/*/; do harnesses+=("$(basename "$folder")"); done
fi

# The largest input each harness is given: whole small directories for the LDIF census.
max_len_of() {
  case $1 in
    ldif_census) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$source/fuzz/lsan-suppressions.txt}

summary=()
found=0
for harness in "${harnesses[@]}"; do
  fuzzer=$source/build-fuzz/fuzz_$harness
  if [ ! -x "$fuzzer" ] || [ ! -d "fuzz/corpus/$harness" ]; then
    echo "fuzz: no harness $harness" >&2
    exit 2
  fi
  dir=$work/$harness
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/scratch"
  echo "fuzz: $harness for ${seconds}s on $jobs cores"
  start=$(date +%s)
  touch "$dir/started"  # findings of earlier campaigns stay, but are not counted again
  # The harnesses' scratch files go below the campaign's folder, on a RAM disk when there is one.
  scratch=$dir/scratch
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=$(mktemp -d /dev/shm/objtally-fuzz-XXXXXX); fi
  status=0
  TMPDIR=$scratch timeout $((seconds + 120)) "$fuzzer" -fork="$jobs" -max_total_time="$seconds" \
    -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len="$(max_len_of "$harness")" \
    -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "fuzz/corpus/$harness" >"$dir/log" 2>&1 || status=$?
  [ "$scratch" != "$dir/scratch" ] && rm -rf "$scratch"
  elapsed=$(($(date +%s) - start))

  # Keeps the corpus small: only the inputs that add coverage, once it has grown large.
  if [ "$(find "$dir/corpus" -type f | wc -l)" -gt 2000 ]; then
    rm -rf "$dir/merged" && mkdir -p "$dir/merged"
    if TMPDIR=$dir/scratch "$fuzzer" -merge=1 -timeout=1 -rss_limit_mb=2048 \
      -max_len="$(max_len_of "$harness")" "$dir/merged" "$dir/corpus" >"$dir/merge.log" 2>&1; then
      rm -rf "$dir/corpus" && mv "$dir/merged" "$dir/corpus"
    fi
  fi

  last=$(grep -E '^#[0-9]+: cov: ' "$dir/log" | tail -1 || true)
  runs=$(sed -nE 's/^#([0-9]+): .*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+) .*/\1/p' <<<"$last")
  problems=$(sed -nE 's/.*oom\/timeout\/crash: ([0-9]+\/[0-9]+\/[0-9]+).*/\1/p' <<<"$last")
  files=$(find "$dir/corpus" -type f | wc -l)
  kept=$(find "$dir/findings" -type f -newer "$dir/started" | wc -l)
  [ "$status" -ne 0 ] && kept="$kept (fuzzer status $status)"
  if [ "$kept" != 0 ] || [ "${problems:-0/0/0}" != 0/0/0 ]; then found=1; fi
  summary+=("$(printf '%-17s %12s %7s %8s %7s %6ss %5s  %-8s %s' "$harness" "${runs:-?}" \
    "${cov:-?}" "${ft:-?}" "$files" "$elapsed" "$jobs" "${problems:-?}" "$kept")")
done

echo
printf '%-17s %12s %7s %8s %7s %7s %5s  %-8s %s\n' harness executions edges features corpus \
  time cores oom/t/c findings
printf '%s\n' "${summary[@]}"
echo "logs, corpora and findings: $work"
exit $found

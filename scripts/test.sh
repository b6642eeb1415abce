#!/usr/bin/env bash
# Builds OBJTALLY and runs every test. An optional argument names the preset (default or asan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/bootstrap.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)"

#!/usr/bin/env bash
# Builds OBJTALLY (default preset) and runs the census of the bundled sample directory.
# Arguments are passed to the program, for example: bash scripts/run.sh -s -r
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null
# The sample and its NET.CFG have a folder of their own; the report lands there too.
cd build/sample
exec ../objtally "$@"

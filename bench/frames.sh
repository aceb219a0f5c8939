#!/usr/bin/env bash
# Builds bench_frames optimised and without sanitizers, then runs it: the speed of the
# engine's frame path against the raw primitives, their ratio, and the reassembly's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
cmake --build "$build" --target bench_frames >/dev/null
"$build/bench/bench_frames" "${1:-3}"

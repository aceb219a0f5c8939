#!/usr/bin/env bash
# Builds bench_render optimised and without sanitizers, then times a full layout and repaint
# of a 420 × 760 window through the toolkit against drawing the same primitives with Cairo and
# Pango directly. Arguments: frames per batch (default 40), canvas scale (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target bench_render >/dev/null
"$build/bench/bench_render" "${1:-40}" "${2:-1}"

#!/usr/bin/env bash
# Builds bench_snip optimised and without sanitizers, then times a screenshot's stages on
# private X servers at 1920x1080 and 3840x2160 (capture, crop + PNG encode beside plain
# libpng, compress + seal, the receiver's clipboard write) and the peak memory of 20
# thumbnails of 4000x3000 JPEGs asked for at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target bench_snip >/dev/null
runs=${1:-5}
extra=thumbs
for size in 1920x1080 3840x2160; do
  exec 3< <(Xvfb -displayfd 1 -screen 0 "${size}x24" -nolisten tcp -noreset 2>/dev/null)
  pid=$!
  read -r num <&3
  DISPLAY=":$num" "$build/bench/bench_snip" "$runs" $extra
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec 3<&-
  extra=
  echo
done

#!/usr/bin/env bash
# Builds the engine host, the devservice and bench_bigimage optimised and without
# sanitizers, then runs bench_bigimage: a 10000 x 10000 PNG of about 300 KiB sent from one
# engine host to another through the relay on 127.0.0.1 and put on the receiver's desktop
# clipboard (a private Xvfb); the receiver's peak memory growth and what it keeps while it
# owns the selection, then its peak while another program pastes the bitmap, each beside
# the decoded size (w x h x 4 bytes) measured in the same run. Targets: peak growth
# <= 2 x decoded + 64 MiB; kept <= the forms offered (the PNG and one bitmap) + 16 MiB.
#   bash bench/bigimage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j "${JOBS:-3}" --target bench_bigimage tandril-engine-host tandril-devservice >/dev/null
"$build/bench/bench_bigimage"

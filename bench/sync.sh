#!/usr/bin/env bash
# Builds the engine host, the devservice and bench_sync optimised and without sanitizers,
# then runs bench_sync: a batch file of the largest size between two engine hosts through
# the relay on 127.0.0.1, beside the crypto floor and a raw WebSocket copy of the same
# messages measured in the same run; the sender's memory growth, the receiver's peak, and
# the copied-file path. Targets: batch end to end <= 1.10 x the floor; sender growth <= 16
# MiB; receiver peak <= payload + 16 MiB; copied file read + seal <= 1.3 x its own floor
# (SHA-256, BLAKE2b-256 and AES-GCM of the same bytes); copied file A to B <= 1.30 x the
# crypto floor; copied sender peak <= payload + frames + 4 MiB. The load average is printed
# with the figures: on a shared machine, run it twice back to back.
#   bash bench/sync.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${TANDRIL_BENCH_JOBS:-$(nproc)}" --target bench_sync tandril-engine-host tandril-devservice >/dev/null
"$build/bench/bench_sync" "${1:-2}"

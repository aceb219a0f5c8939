#!/usr/bin/env bash
# Builds the engine host, the devservice and bench_sync optimised and without sanitizers,
# then runs bench_sync: a batch file of the largest size between two engine hosts through
# the relay on 127.0.0.1, beside the crypto floor and a raw WebSocket copy of the same
# messages measured in the same run; the sender's memory growth, the receiver's peak, and
# the copied-file path. Targets: batch end to end <= 1.10 x the floor; sender growth <= 16
# MiB; receiver peak <= payload + 16 MiB; copied file read + seal <= 1.3 x its own floor
# (SHA-256, BLAKE2b-256 and AES-GCM of the same bytes); copied file A to B <= 1.30 x the
# crypto floor; copied sender peak <= payload + frames + 4 MiB. Then many small files: 500
# and 10,000 files of 4 KiB (SendBatch in slices of 500, back to back), each byte-exact under
# its relative path, with files per second, CPU and peak memory of sender, receiver and relay
# (and the bench's own CPU, which waits on the hosts' events by their kind, unparsed),
# beside the same bytes as one file and a `cp -r` of the folder, and the 500 files again with
# the relay answering pings 20 ms late. Targets: 10,000 files <= 4 x `cp -r`; 500 files with
# late pongs <= 1.5 s; the receiver's and the relay's peak flat in the number of files. The
# load average is printed with the figures: on a shared machine, run it twice back to back.
# Relay restarts: 2,000 small files from A to B while the devservice is killed (kill -9)
# twice and started again on its port. Targets: every file delivered once, 0 duplicates,
# every result "delivered".
# Last, a slow link: both hosts reach the relay through a throttling proxy of the bench's own
# on 127.0.0.1 at 50 KB/s each way; a batch of 400 files of 16 KiB, then one file of 8 MiB.
# Targets: each done within 1.25 x its bytes / the rate, every result delivered, 0 reconnects.
#   bash bench/sync.sh [rounds] [--files] [--restart] [--slow]   (each flag: that section alone)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${TANDRIL_BENCH_JOBS:-$(nproc)}" --target bench_sync tandril-engine-host tandril-devservice >/dev/null
"$build/bench/bench_sync" "${@:-2}"

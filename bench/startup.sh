#!/usr/bin/env bash
# Builds tandril optimised and without sanitizers, then measures, beside a bare toolkit
# program in the same run: exec to the tray item registered and to the first window mapped,
# quit to exit, and idle CPU (default 60 s) while connected to a local devservice.
# Targets: tray within 1 s, idle at most 1 % of a core. Starts Xvfb when there is no display.
#   bash bench/startup.sh [idle seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "${TANDRIL_BENCH_JOBS:-$(nproc)}" --target bench_startup tandril tandril-devservice >/dev/null
xvfb_pid=
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for d in $(seq 200 219); do
    if [ ! -e "/tmp/.X11-unix/X$d" ] && [ ! -e "/tmp/.X$d-lock" ]; then
      Xvfb ":$d" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$d"
      break
    fi
  done
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi
"$build/bench/bench_startup" "$build/bin/tandril" "$build/devservice/tandril-devservice" "${1:-60}"

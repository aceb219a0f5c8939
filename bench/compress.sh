#!/usr/bin/env bash
# Builds bench_compress optimised and without sanitizers, then times image compression on a
# screenshot-like and a photo-like PNG against ImageMagick doing the same work in the same run.
# Installs ImageMagick first when it is missing. Prints the ratio of our time to ImageMagick's.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg-query -W -f='${Status}' imagemagick 2>/dev/null | grep -q "install ok installed"; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends imagemagick >/dev/null
fi
convert=/usr/bin/convert
build=${TANDRIL_BENCH_DIR:-$(pwd)/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target bench_compress >/dev/null
"$build/bench/bench_compress" "$convert" "${1:-5}"

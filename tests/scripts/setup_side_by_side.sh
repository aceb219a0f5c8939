#!/usr/bin/env bash
# The Linux and the Windows set-ups started side by side, each with a package of its list
# missing (xclip, nsis), as .ci/run starts them on a fresh machine: both must end installed
# without a lock error, whichever set-up (or another one on the machine) installed them.
# Removes and reinstalls the two packages: for machines that may be changed (CI's, as root),
# not a developer's.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" -eq 0 ] || { echo "setup test: needs root (it removes packages)" >&2; exit 2; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
fail() { echo "setup test: $*" >&2; for f in "$logs"/*.log; do echo "--- $f"; cat "$f"; done >&2; exit 1; }

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -q xclip nsis >"$logs/remove.log" 2>&1 ||
  fail "could not remove xclip and nsis"
bash scripts/setup >"$logs/linux.log" 2>&1 &
linux=$!
bash scripts/setup --windows >"$logs/windows.log" 2>&1 &
windows=$!
rc_linux=0 rc_windows=0
wait "$linux" || rc_linux=$?
wait "$windows" || rc_windows=$?
[ "$rc_linux" -eq 0 ] || fail "the Linux set-up failed ($rc_linux)"
[ "$rc_windows" -eq 0 ] || fail "the Windows set-up failed ($rc_windows)"
! grep -h "Could not get lock\|Unable to lock\|still holds" "$logs/linux.log" "$logs/windows.log" || fail "a set-up met a lock"
for p in xclip nsis; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || fail "$p is not installed"
done
echo "setup test: after both set-ups side by side, both packages are installed"

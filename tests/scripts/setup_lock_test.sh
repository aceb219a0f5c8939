#!/usr/bin/env bash
# scripts/setup's own lock, with apt and dpkg stood in for (every package missing, installs
# that do nothing): a set-up waits a bounded time for another that holds the lock and says
# which process that is, goes on once it is let go, and takes no lock that another user
# could hold (a folder open to others, a link).
set -euo pipefail
setup=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "setup lock test: $*" >&2; exit 1; }

mkdir "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/apt.log"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
run() { PATH="$work/bin:$PATH" TANDRIL_SETUP_LOCK="$work/locks/setup.lock" bash "$setup" >"$work/out" 2>"$work/err"; }
mkdir -m 0700 "$work/locks"
: >"$work/locks/setup.lock"
chmod 0600 "$work/locks/setup.lock"

# Held by another: the wait ends after its limit, naming the holder.
flock -o "$work/locks/setup.lock" sleep 60 &
holder=$!
for _ in $(seq 50); do grep -q " $holder " /proc/locks && break; sleep 0.1; done
start=$(date +%s)
rc=0
TANDRIL_SETUP_WAIT=1 run || rc=$?
[ "$rc" -eq 1 ] || fail "a held lock: exit $rc, not 1"
[ $(($(date +%s) - start)) -lt 20 ] || fail "the wait was not bounded"
grep -q "waiting for another set-up of Tandril to finish (pid $holder (flock " "$work/out" || fail "the wait names no holder: $(cat "$work/out")"
grep -q "still holds $work/locks/setup.lock after 1 s: pid $holder " "$work/err" || fail "the end names no holder: $(cat "$work/err")"
[ ! -e "$work/apt.log" ] || fail "installed while another set-up held the lock"

# Let go during the wait: the set-up goes on and installs.
TANDRIL_SETUP_WAIT=120 run &
waiting=$!
for _ in $(seq 600); do grep -q "waiting for another set-up" "$work/out" 2>/dev/null && break; sleep 0.1; done
kill "$holder"
holder=
wait "$waiting" || fail "after the holder ended: $(cat "$work/err")"
grep -q "the other set-up has finished" "$work/out" || fail "no word of the end of the wait: $(cat "$work/out")"
grep -q "apt-get .*install" "$work/apt.log" || fail "nothing installed once free"

# A lock that another user could take is refused.
chmod 0755 "$work/locks"
rc=0
run || rc=$?
[ "$rc" -eq 1 ] && grep -q "is not this user's alone" "$work/err" || fail "a folder open to others was used ($rc)"
chmod 0700 "$work/locks"
rm "$work/locks/setup.lock"
ln -s /tmp/tandril-setup.lock "$work/locks/setup.lock"
rc=0
run || rc=$?
[ "$rc" -eq 1 ] && grep -q "is not a file of this user's" "$work/err" || fail "a link was taken for the lock ($rc)"
echo "setup lock test: bounded, named, this user's alone"

#!/bin/bash
# scripts/windows/wine-run against a fake wine: a start lost to the wine server is tried
# again, and nothing else is; a run ends with its program, not with what it left running.
set -u
run=$1
work=$(mktemp -d)
trap 'rm -f -r "$work"' EXIT
fake=$work/wine
cat >"$fake" <<'FAKE'
#!/bin/bash
n=$(( $(cat "$COUNT" 2>/dev/null || echo 0) + 1 )); echo "$n" >"$COUNT"
line=$(sed -n "${n}p" "$PLAN"); line=${line:-ok}
case $line in
  lost) echo "wine client error:0: recvmsg: Connection reset by peer" >&2; exit 1 ;;
  late) echo "ran $*"; echo "wine client error:2c: read: Bad file descriptor" >&2; exit 1 ;;
  fail) echo "ran $*"; echo "[  FAILED  ] 1 test" ; exit 1 ;;
  ok)   echo "ran $*"; exit 0 ;;
  # as wine's services do: a process started by the program keeps its output open
  stays) echo "ran $*"; sleep 60 & echo $! >"$STAYING"; exit 0 ;;
esac
FAKE
chmod +x "$fake"
failures=0
# plan (one line per start) | exit code | starts
check() {
  local plan=$1 want_rc=$2 want_starts=$3
  printf '%s\n' $plan >"$work/plan"
  rm -f "$work/count"
  out=$(TANDRIL_WINE64=$fake COUNT=$work/count PLAN=$work/plan STAYING=$work/staying timeout 20 "$run" prog.exe --a 'b c' 2>&1)
  rc=$?
  [ -f "$work/staying" ] && kill "$(cat "$work/staying")" 2>/dev/null
  starts=$(cat "$work/count")
  if [ "$rc" != "$want_rc" ] || [ "$starts" != "$want_starts" ]; then
    echo "plan '$plan': exit $rc after $starts starts, wanted exit $want_rc after $want_starts"
    echo "$out"
    failures=$((failures + 1))
  fi
  case $want_rc in 0) grep -q '^ran prog.exe --a b c$' <<<"$out" || { echo "plan '$plan': arguments lost: $out"; failures=$((failures + 1)); } ;; esac
}
check "ok" 0 1
check "fail" 1 1
check "late" 1 1
check "lost ok" 0 2
check "lost lost ok" 0 3
check "lost lost lost ok" 1 3
check "lost fail" 1 2
check "stays" 0 1
exit $((failures > 0))

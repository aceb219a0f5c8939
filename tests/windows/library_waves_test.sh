#!/bin/bash
# build_waves of scripts/windows/waves.sh with groups whose steps run $jobs compilers at a time
# (as ninja, make and xargs do there): however the groups stand, no more compilers than the
# jobs given run at once, and a wave of groups side by side uses them all. The phase report
# adds up: the wave's phase holds its groups' CPU, which are shown beside it.
set -u
scripts=$1
source "$(dirname "$0")/script_test.sh"

# A compiler: counts itself in while it runs, and keeps the most seen at once.
cat >"$t/cc" <<'CC'
#!/bin/bash
exec 8>"$T/lock"
flock 8; n=$(($(cat "$T/now") + 1)); echo $n >"$T/now"
[ "$n" -le "$(cat "$T/max")" ] || echo $n >"$T/max"; flock -u 8
# Busy for a while, so that the others overlap it.
end=$((SECONDS + 1)); while [ $SECONDS -lt $end ]; do :; done
flock 8; echo $(($(cat "$T/now") - 1)) >"$T/now"; flock -u 8
CC
chmod +x "$t/cc"
export T=$t

# run GROUPS JOBS [CACHED]: the groups a (no needs), then b, c and d (each needing a) with
# 2*JOBS compiles each, but for those in CACHED, built already; prints the most compilers
# seen at once.
run() {
  local jobs=$2 cached=" ${3:-} "
  echo 0 >"$t/now"
  echo 0 >"$t/max"
  (
    unset TANDRIL_PHASE_LOG TANDRIL_PHASE_TAG
    cd "$t" || exit 1
    source "$scripts/phases"
    source "$scripts/windows/waves.sh"
    a_needs="" b_needs="a" c_needs="a" d_needs="a"
    group_cached() { [[ $cached == *" $1 "* ]]; }
    group_phase() {
      phase "group $1"
      group_cached "$1" || seq $((2 * jobs)) | xargs -P "$jobs" -I{} "$t/cc"
    }
    build_waves $1 >"$t/waves.log" 2>&1 || exit 1
    phase_end
    phase_report >"$t/report"
  ) || fail "build_waves $1 with $jobs jobs failed: $(cat "$t/waves.log")"
  cat "$t/max"
}

# GROUPS:JOBS:CACHED
for case in "a b c:1:" "a b c:2:" "a b c:3:" "a b c d:2:" "a b c d:5:" "a:4:" "a b c:3:b" "a b c d:4:a c"; do
  IFS=: read -r groups jobs cached <<<"$case"
  most=$(run "$groups" "$jobs" "$cached")
  [ "$most" -le "$jobs" ] || fail "groups $groups, $jobs jobs: $most compilers at once"
  # Side by side, the jobs are all used (b, c and d have 2*jobs compiles between them), and a
  # group built already takes none of them.
  [ "$most" -eq "$jobs" ] || fail "groups $groups, $jobs jobs, $cached built: at most $most compilers at once, not $jobs"
done

# The report of the last wave but one (a, then b c d side by side with 5 jobs): the wave's line
# and its groups beside it; the lines of the run add up to its total.
run "a b c d" 5 >/dev/null
grep -q '^  Windows libraries: b c d side by side ' "$t/report" || fail "no line for the wave: $(cat "$t/report")"
[ "$(grep -c '^    group [bcd] .*(beside' "$t/report")" -eq 3 ] || fail "the groups are not beside the wave: $(cat "$t/report")"
awk '/^  total /{ tw = $2; tc = $3 } /^  [^ ]/ && !/^  (phase|total) / { w += $(NF - 1); c += $NF }
  END { exit !(w == tw && c >= tc - 1 && c <= tc + 1 && tc >= 5) }' "$t/report" ||
  fail "the run's lines do not add up to its total: $(cat "$t/report")"

finish "library waves"

#!/usr/bin/env bash
# Where the time of a clean build goes: builds the tree from scratch with the flags of
# scripts/test (sanitizers, RelWithDebInfo, -Werror) and prints the CPU seconds of the
# whole build, the slowest ten files and the critical path (the longest chain of steps
# that must run one after another, in CPU seconds), beside the same figures of a
# baseline revision built in the same run.
#
#   bench/build.sh [-j N] [--baseline REV | --no-baseline] [--run]
#
# Targets: at most 30 CPU-minutes in all, no file over 90 s.
# The default baseline is the last revision before Asio and Beast were compiled once.
#
# --run measures the first start of scripts/run instead: a clean Release build of the
# programs it starts (tandril, tandril_voice, tandril-devservice), configured as that tree's
# scripts/run configures it (cmake/run.cmake where the tree has one). Its default baseline
# is c8de15c, the tree before that build was trimmed; target: at most 50 % of its CPU time.
# The load average of the machine is printed beside each build (the figures are CPU time,
# which a busy machine inflates less than the wall time).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
baseline=0e1566c
mode=test
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --no-baseline) baseline=; shift ;;
    --run) mode=run; [ "$baseline" = 0e1566c ] && baseline=c8de15c; shift ;;
    *) echo "usage: bench/build.sh [-j N] [--baseline REV | --no-baseline] [--run]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/tandril-build-bench.XXXXXX)
cleanup() {
  [ -d "$work/base-src" ] && git -C "$root" worktree remove --force "$work/base-src" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# measure NAME SRC: a clean build of SRC; leaves $work/NAME.log (cpu seconds, output) and
# $work/NAME/ (the build folder, for its graph).
measure() {
  local name=$1 src=$2 build=$work/$1
  export TANDRIL_CPU_LOG=$work/$name.log
  : >"$TANDRIL_CPU_LOG"
  # Also given as CCACHE_PROGRAM: older trees put ccache in front of the compiler over any
  # launcher given here.
  local launcher=$root/bench/build/cputime
  local config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTANDRIL_SANITIZE=ON -DTANDRIL_WERROR=ON -DTANDRIL_FUZZ=ON)
  local targets=()
  if [ "$mode" = run ]; then
    if [ -f "$src/cmake/run.cmake" ]; then
      config=(-C "$src/cmake/run.cmake")
    else
      config=(-DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF -DBUILD_TESTING=OFF)
    fi
    targets=(--target tandril tandril_voice tandril-devservice)
  fi
  cmake "${config[@]}" -S "$src" -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" -DCMAKE_C_LINKER_LAUNCHER="$launcher" \
    -DCCACHE_PROGRAM="$launcher" >"$work/$name.cmake.txt"
  local start end
  cut -d' ' -f1-3 /proc/loadavg >"$work/$name.load"
  start=$(date +%s)
  cmake --build "$build" -j "$jobs" "${targets[@]}" >"$work/$name.build.txt" || { tail -40 "$work/$name.build.txt"; exit 1; }
  end=$(date +%s)
  cut -d' ' -f1-3 /proc/loadavg >>"$work/$name.load"
  echo $((end - start)) >"$work/$name.wall"
  grep -c 'warning:' "$work/$name.build.txt" >"$work/$name.warnings" || true
  grep -o 'warning: .*' "$work/$name.build.txt" | sort | uniq -c | sort -rn >"$work/$name.warnlist" || true
  ninja -C "$build" -t graph "${targets[@]:1}" >"$work/$name.dot" 2>/dev/null
}

echo "building the working tree with -j $jobs ..." >&2
measure current "$root"
names=current
if [ -n "$baseline" ]; then
  echo "building the baseline $baseline with -j $jobs ..." >&2
  git -C "$root" worktree add --detach "$work/base-src" "$baseline" >/dev/null 2>&1
  measure baseline "$work/base-src"
  names="current baseline"
fi

python3 - "$work" "$mode" "$baseline" $names <<'EOF'
import collections, os, re, sys

work, mode, base_rev, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def analyse(name):
    cpu = {}
    for line in open(os.path.join(work, name + ".log")):
        sec, _, out = line.strip().partition(" ")
        if out:
            cpu[out] = cpu.get(out, 0.0) + float(sec)
    # ninja's graph: nodes are files or steps; an edge runs from each input to its step,
    # and from the step to each output.
    label, deps = {}, collections.defaultdict(set)
    for line in open(os.path.join(work, name + ".dot")):
        m = re.match(r'"(0x[0-9a-f]+)" \[label="([^"]*)"', line)
        if m:
            label[m.group(1)] = m.group(2)
            continue
        m = re.match(r'"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"', line)
        if m:
            deps[m.group(2)].add(m.group(1))
    # A step node has no label of a file; its weight is the CPU time of its outputs.
    outputs = collections.defaultdict(list)
    for node, ins in deps.items():
        for i in ins:
            outputs[i].append(node)
    def weight(node):
        l = label.get(node, "")
        return cpu.get(l, 0.0)
    memo = {}
    sys.setrecursionlimit(100000)
    def longest(node):
        if node in memo:
            return memo[node]
        best, via = 0.0, None
        for d in deps.get(node, ()):
            t = longest(d)[0]
            if t > best:
                best, via = t, d
        memo[node] = (best + weight(node), via)
        return memo[node]
    end = max(label, key=lambda n: longest(n)[0])
    chain, n = [], end
    while n is not None:
        if weight(n) > 0:
            chain.append((label[n], weight(n)))
        n = longest(n)[1]
    chain.reverse()
    wall = int(open(os.path.join(work, name + ".wall")).read())
    load = [l.split()[0] for l in open(os.path.join(work, name + ".load"))]  # before, after
    warnings = int(open(os.path.join(work, name + ".warnings")).read() or 0)
    return {"cpu": cpu, "total": sum(cpu.values()), "crit": longest(end)[0], "chain": chain,
            "wall": wall, "load": "/".join(load), "warnings": warnings, "steps": len(cpu)}

res = {n: analyse(n) for n in names}
cur = res["current"]
if mode == "run":
    print("clean Release build of the run targets (as scripts/run builds them), CPU seconds (user + system)")
else:
    print("clean sanitized build, CPU seconds (user + system)")
print(f"{'':28s}{'this tree':>14s}" + (f"{base_rev:>14s}" if "baseline" in res else "") + f"{'target':>14s}")
def row(title, key, fmt, target=""):
    line = f"{title:28s}{fmt(res['current'][key]):>14s}"
    if "baseline" in res:
        line += f"{fmt(res['baseline'][key]):>14s}"
    print(line + f"{target:>14s}")
if mode == "run":
    row("total CPU minutes", "total", lambda v: f"{v / 60:.1f}",
        f"<= {res['baseline']['total'] / 120:.1f}" if "baseline" in res else "")
    if "baseline" in res:
        print(f"{'  share of the baseline':28s}{100 * cur['total'] / res['baseline']['total']:>13.0f}%{'':>14s}{'<= 50%':>14s}")
    row("compile and link steps", "steps", lambda v: f"{v}")
    row("warnings", "warnings", lambda v: f"{v}")
    row("load average, before/after", "load", lambda v: v)
else:
    row("total CPU minutes", "total", lambda v: f"{v / 60:.1f}", "<= 30")
if mode != "run" and "baseline" in res:
    # The tree grows: the same outputs built both ways show what the build setup itself saves
    # (files split out of a baseline file count as new here).
    common = set(cur["cpu"]) & set(res["baseline"]["cpu"])
    same = [sum(res[n]["cpu"][o] for o in common) / 60 for n in ("current", "baseline")]
    print(f"{'  outputs in both trees':28s}{same[0]:>14.1f}{same[1]:>14.1f}")
    print(f"{'  outputs (count)':28s}{len(cur['cpu']):>14d}{len(res['baseline']['cpu']):>14d}")
row("critical path, s", "crit", lambda v: f"{v:.0f}")
row("wall time, s", "wall", lambda v: f"{v}")
row("slowest file, s", "cpu", lambda v: f"{max(v.values()):.0f}", "<= 90")
print()
print("slowest ten files (this tree):")
for out, sec in sorted(cur["cpu"].items(), key=lambda kv: -kv[1])[:10]:
    print(f"  {sec:7.1f} s  {out}")
if "baseline" in res:
    print("slowest ten files (baseline):")
    for out, sec in sorted(res["baseline"]["cpu"].items(), key=lambda kv: -kv[1])[:10]:
        print(f"  {sec:7.1f} s  {out}")
if mode == "run" and cur["warnings"]:
    print("warnings (this tree):")
    for line in open(os.path.join(work, "current.warnlist")):
        print("  " + line.strip()[:200])
print("critical path (this tree):")
for out, sec in cur["chain"]:
    print(f"  {sec:7.1f} s  {out}")
over = [o for o, s in cur["cpu"].items() if s > 90]
if mode == "run":
    if over or ("baseline" in res and cur["total"] > res["baseline"]["total"] / 2):
        print("targets missed" + (": files over 90 s: " + ", ".join(over) if over else ""))
elif cur["total"] > 30 * 60 or over:
    print("targets missed" + (": files over 90 s: " + ", ".join(over) if over else ""))
EOF

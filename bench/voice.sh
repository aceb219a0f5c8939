#!/usr/bin/env bash
# Two voice helpers on loopback, on a PulseAudio server of their own and the stand-in
# service's relay: time to "connected", mouth-to-ear latency and the CPU of each helper
# (and of its busiest threads) over BENCH_SECONDS (60) of sending. Run with the RTP latency
# at webrtcbin's default (200 ms) and at ours.
#
# Latency: the microphone's feed and the cable are the left and right channels of one
# 2-channel null sink, so one recording of its monitor holds the click train that went in
# and what came out of the cable on one clock; the figure is the lag of the best
# cross-correlation of their envelopes, once right after "connected" and once after the CPU
# window. The baseline is the microphone played straight into the cable by PulseAudio's own
# tools (parec | pacat), measured the same way in the same run, with their CPU beside it.
# Each pair's delay is split into the server's own path (the baseline), what the server
# holds of the helpers' capture and playback streams, the receive buffer, and the rest.
# Targets: CPU <= 3 % of a core, latency <= 150 ms.
#
#   TANDRIL_BENCH_DIR=<build dir>  (default build-bench)   TANDRIL_BENCH_NOBUILD=1
#   BENCH_SECONDS=60   BENCH_JOBS=2
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TANDRIL_BENCH_DIR:-$root/build-bench}
seconds=${BENCH_SECONDS:-60}
if [ -z "${TANDRIL_BENCH_NOBUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-2}" --target tandril_voice tandril-devservice >/dev/null
fi
helper="$build/bin/Tandril语音"
for p in pulseaudio pacat parec pactl python3; do
  command -v "$p" >/dev/null || { echo "voice bench: $p is missing" >&2; exit 1; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "load before: $(uptime)"

export PULSE_RUNTIME_PATH=$dir XDG_RUNTIME_DIR=$dir PULSE_SERVER=unix:$dir/native SDL_AUDIODRIVER=pulseaudio
cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-null-sink sink_name=probe rate=8000 channels=2 channel_map=front-left,front-right sink_properties=device.description=Probe
load-module module-remap-sink sink_name=micfeed master=probe channels=1 channel_map=mono master_channel_map=front-left remix=no sink_properties=device.description=MicFeed
load-module module-remap-sink sink_name=cable master=probe channels=1 channel_map=mono master_channel_map=front-right remix=no sink_properties="device.description='CABLE Input (VB-Audio Virtual Cable)'"
load-module module-remap-source source_name=mic master=micfeed.monitor source_properties=device.description=Microphone
set-default-sink speaker
set-default-source mic
EOF
HOME=$dir pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --disable-shm=yes -F "$dir/server.pa" \
  >"$dir/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/devservice/tandril-devservice" --port "$port" >"$dir/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening" "$dir/relay.log" && break; sleep 0.05; done

# A click every 700 ms: 10 ms of 1 kHz at full scale, silence between.
python3 - "$dir/clicks.raw" <<'EOF'
import math, struct, sys
rate, n = 8000, 8000 * 600
out = bytearray()
for i in range(n):
    t = i % 5600
    v = int(20000 * math.sin(2 * math.pi * 1000 * t / rate)) if t < 80 else 0
    out += struct.pack('<h', v)
open(sys.argv[1], 'wb').write(out)
EOF
pacat --latency-msec=10 -d micfeed --rate=8000 --channels=1 --format=s16le --raw "$dir/clicks.raw" &
pids+=($!)

# Records both channels of the probe for 8 s; prints the lag of the cable (right) behind
# the microphone's feed (left) in ms.
latency() {
  parec -d probe.monitor --rate=8000 --channels=2 --format=s16le --raw --latency-msec=10 "$dir/probe.raw" &
  local r=$!
  sleep 8
  kill "$r"
  wait "$r" 2>/dev/null || true
  python3 - "$dir/probe.raw" <<'EOF'
import struct, sys
d = open(sys.argv[1], 'rb').read()
x = struct.unpack('<%dh' % (len(d) // 2), d[:len(d) // 4 * 4])
def env(ch):
    v = x[ch::2]
    return [sum(abs(s) for s in v[i:i + 8]) for i in range(0, len(v) - 8, 8)]  # 1 ms steps
m, e = env(0), env(1)
n = min(len(m), len(e)) - 700
best, lag = 0, None
for L in range(0, 600):
    s = sum(m[i] * e[i + L] for i in range(0, n))
    if s > best:
        best, lag = s, L
print(lag if lag is not None else "none")
EOF
}

# Per-thread CPU ticks of some processes: "pid tid ticks name" lines.
threads() {
  python3 - "$@" <<'EOF'
import glob, sys
for pid in sys.argv[1:]:
    for p in glob.glob('/proc/%s/task/*/stat' % pid):
        try:
            s = open(p, 'rb').read().decode('utf-8', 'replace')
        except OSError:
            continue
        name = s[s.index('(') + 1:s.rindex(')')]
        f = s[s.rindex(')') + 2:].split()
        print(pid, p.split('/')[4], int(f[11]) + int(f[12]), name.replace(' ', '_'))
EOF
}

# CPU of each process over the measuring window, and the busiest threads: reads the two
# snapshots of threads().
cpu_report() {
  python3 - "$1" "$2" "$seconds" "$(getconf CLK_TCK)" "${@:3}" <<'EOF'
import sys
a, b, secs, hz = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
labels = dict(zip(sys.argv[5::2], sys.argv[6::2]))
def load(path):
    out = {}
    for line in open(path):
        pid, tid, t, name = line.split()
        out[(pid, tid)] = (int(t), name)
    return out
s0, s1 = load(a), load(b)
pct = lambda t: 100.0 * t / hz / secs
for pid, label in labels.items():
    per = []
    for (p, tid), (t, name) in s1.items():
        if p == pid:
            per.append((t - s0.get((p, tid), (0, name))[0], name, tid))
    total = sum(t for t, _, _ in per)
    per.sort(reverse=True)
    top = '  '.join('%s %.2f' % (name, pct(t)) for t, name, _ in per[:4] if t > 0)
    print('    CPU %-8s %5.2f %% of a core (target 3)   busiest threads: %s' % (label, pct(total), top))
EOF
}

# What the sound server holds of each helper's streams (its "Buffer Latency"), in ms:
# "capture <send's stream> playback <recv's stream>".
stream_buffers() {
  pactl list source-outputs >"$dir/so" 2>/dev/null || true
  pactl list sink-inputs >"$dir/si" 2>/dev/null || true
  python3 - "$dir/so" "$dir/si" "$1" "$2" <<'EOF'
import re, sys
def per_pid(path):
    out, lat = {}, None
    for line in open(path):
        m = re.search(r'Buffer Latency: (\d+) usec', line)
        if m:
            lat = int(m.group(1))
        m = re.search(r'application.process.id = "(\d+)"', line)
        if m and lat is not None:
            out[m.group(1)] = lat / 1000
            lat = None
    return out
so, si = per_pid(sys.argv[1]), per_pid(sys.argv[2])
f = lambda d, k: '%.0f' % d[k] if k in d else '?'
print('capture %s playback %s' % (f(so, sys.argv[3]), f(si, sys.argv[4])))
EOF
}

secret=bench-voice-$(date +%s%N)
run_pair() {
  local setting=$1 label=$2
  local start now
  start=$(date +%s.%N)
  TANDRIL_VOICE_RTP_LATENCY_MS=$setting "$helper" -headless -secret "$secret-$setting" -server "ws://127.0.0.1:$port/ws" \
    -stun "" -mode recv >"$dir/recv.log" 2>&1 &
  local recv=$!
  pids+=($recv)
  TANDRIL_VOICE_RTP_LATENCY_MS=$setting "$helper" -headless -secret "$secret-$setting" -server "ws://127.0.0.1:$port/ws" \
    -stun "" -mode send -gate always >"$dir/send.log" 2>&1 &
  local send=$!
  pids+=($send)
  for _ in $(seq 600); do grep -q "连接状态: connected" "$dir/recv.log" && grep -q "连接状态: connected" "$dir/send.log" && break; sleep 0.05; done
  now=$(date +%s.%N)
  local connect lag
  connect=$(python3 -c "print(round(($now - $start) * 1000))")
  sleep 1
  lag=$(latency)
  threads "$send" "$recv" >"$dir/t0"
  sleep "$seconds"
  threads "$send" "$recv" >"$dir/t1"
  # Again after the window: delay that piled up during it (in the receiver's own buffer,
  # its last 10 s report line, or at the server) shows here.
  local lag2 depth buffers
  lag2=$(latency)
  buffers=$(stream_buffers "$send" "$recv")
  depth=$(grep -o "缓冲 [0-9]* 帧" "$dir/recv.log" | tail -1 | tr -dc '0-9')
  printf '%-30s connected %6s ms   mouth-to-ear %4s ms, after %s s %4s ms (target 150)   receive buffer %s frames\n' \
    "$label" "$connect" "$lag" "$seconds" "$lag2" "${depth:-?}"
  # Where the delay sits: the server's path alone (the baseline), the helpers' streams at
  # the server, the receive buffer (frames of 20 ms); the rest is the helpers' own pacing,
  # GStreamer and the network.
  python3 - "$lag2" "$base_lag" "${depth:-0}" $buffers <<'EOF'
import sys
total, base, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])
cap, play = sys.argv[5], sys.argv[7]
try:
    rest = '%.0f' % (float(total) - float(base) - float(cap) - float(play) - 20 * depth)
except ValueError:
    rest = '?'
print('    stages (ms): server path %s, capture stream %s, playback stream %s, receive buffer %d, rest %s'
      % (base, cap, play, 20 * depth, rest))
EOF
  cpu_report "$dir/t0" "$dir/t1" "$send" send "$recv" recv
  kill -TERM "$send"
  wait "$send" 2>/dev/null || true
  wait "$recv" 2>/dev/null || true
}

# Baseline: the microphone into the cable through PulseAudio alone.
mkfifo "$dir/loop"
parec -d mic --rate=8000 --channels=1 --format=s16le --raw --latency-msec=10 >"$dir/loop" &
loop_rec=$!
pacat -d cable --rate=8000 --channels=1 --format=s16le --raw --latency-msec=10 <"$dir/loop" &
loop_play=$!
pids+=($loop_rec $loop_play)
sleep 1
base_lag=$(latency)
printf '%-30s                      mouth-to-ear %4s ms\n' "baseline (PulseAudio alone)" "$base_lag"
threads "$loop_rec" "$loop_play" >"$dir/t0"
sleep "$seconds"
threads "$loop_rec" "$loop_play" >"$dir/t1"
cpu_report "$dir/t0" "$dir/t1" "$loop_rec" parec "$loop_play" pacat
kill "$loop_rec" "$loop_play" 2>/dev/null || true
sleep 0.5

run_pair 0 "helpers, RTP latency 200 ms"
run_pair 40 "helpers, RTP latency 40 ms"
echo "load after:  $(uptime)"

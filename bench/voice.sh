#!/usr/bin/env bash
# Two voice helpers on loopback, on a PulseAudio server of their own and the stand-in
# service's relay: time to "connected", mouth-to-ear latency (a click train into the
# microphone against the cable's monitor, by cross-correlating their envelopes) and the CPU
# of each helper over BENCH_SECONDS (60) of sending. Run with the RTP latency at webrtcbin's
# default (200 ms) and at ours; the baseline is the same microphone played straight into
# the cable by PulseAudio's own tools. Targets: CPU <= 3 % of a core, latency <= 150 ms.
# The two recordings of the latency start separately, so the figure carries their start
# offset: a few ms on an idle machine, far more on a loaded one (compare the baseline).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TANDRIL_BENCH_DIR:-$root/build-bench}
seconds=${BENCH_SECONDS:-60}
if [ -z "${TANDRIL_BENCH_NOBUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j 3 --target tandril_voice tandril-devservice >/dev/null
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

export PULSE_RUNTIME_PATH=$dir XDG_RUNTIME_DIR=$dir PULSE_SERVER=unix:$dir/native SDL_AUDIODRIVER=pulseaudio
cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=speaker sink_properties=device.description=Speaker
load-module module-null-sink sink_name=cable rate=8000 channels=1 sink_properties="device.description='CABLE Input (VB-Audio Virtual Cable)'"
load-module module-null-sink sink_name=micfeed rate=8000 channels=1 sink_properties=device.description=MicFeed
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

# Records the microphone and the cable at once for 8 s; prints the lag in ms.
latency() {
  parec -d mic --rate=8000 --channels=1 --format=s16le --raw --latency-msec=10 "$dir/mouth.raw" &
  local a=$!
  parec -d cable.monitor --rate=8000 --channels=1 --format=s16le --raw --latency-msec=10 "$dir/ear.raw" &
  local b=$!
  sleep 8
  kill "$a" "$b"
  wait "$a" "$b" 2>/dev/null || true
  python3 - "$dir/mouth.raw" "$dir/ear.raw" <<'EOF'
import struct, sys
def env(path):
    d = open(path, 'rb').read()
    x = struct.unpack('<%dh' % (len(d) // 2), d[:len(d) // 2 * 2])
    return [sum(abs(v) for v in x[i:i + 8]) for i in range(0, len(x) - 8, 8)]  # 1 ms steps
m, e = env(sys.argv[1]), env(sys.argv[2])
n = min(len(m), len(e)) - 700
best, lag = -1, 0
for L in range(0, 600):
    s = sum(m[i] * e[i + L] for i in range(0, n))
    if s > best:
        best, lag = s, L
print(lag)
EOF
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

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
  local connect
  connect=$(python3 -c "print(round(($now - $start) * 1000))")
  sleep 1
  local lag base_lag
  lag=$(latency)
  local hz ticks0s ticks0r ticks1s ticks1r
  hz=$(getconf CLK_TCK)
  ticks0s=$(cpu_ticks "$send")
  ticks0r=$(cpu_ticks "$recv")
  sleep "$seconds"
  ticks1s=$(cpu_ticks "$send")
  ticks1r=$(cpu_ticks "$recv")
  kill -TERM "$send"
  wait "$send" 2>/dev/null || true
  wait "$recv" 2>/dev/null || true
  printf '%-28s connected %6s ms   mouth-to-ear %4s ms (target 150)   CPU send %5s %%  recv %5s %% of a core (target 3)\n' \
    "$label" "$connect" "$lag" \
    "$(python3 -c "print(round(100 * ($ticks1s - $ticks0s) / $hz / $seconds, 2))")" \
    "$(python3 -c "print(round(100 * ($ticks1r - $ticks0r) / $hz / $seconds, 2))")"
}

# Baseline: the microphone into the cable through PulseAudio alone.
mkfifo "$dir/loop"
parec -d mic --rate=8000 --channels=1 --format=s16le --raw --latency-msec=10 >"$dir/loop" &
loop_rec=$!
pacat -d cable --rate=8000 --channels=1 --format=s16le --raw --latency-msec=10 <"$dir/loop" &
loop_play=$!
pids+=($loop_rec $loop_play)
sleep 1
printf '%-28s                      mouth-to-ear %4s ms\n' "baseline (PulseAudio alone)" "$(latency)"
kill "$loop_rec" "$loop_play" 2>/dev/null || true
sleep 0.5

run_pair 0 "helpers, RTP latency 200 ms"
run_pair 40 "helpers, RTP latency 40 ms"

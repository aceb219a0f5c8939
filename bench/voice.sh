#!/usr/bin/env bash
# Two voice helpers on loopback, on a PulseAudio server of their own and the stand-in
# service's relay: time to "connected", mouth-to-ear latency and the CPU of each helper
# (and of its busiest threads) over BENCH_SECONDS (60) of sending, with the transmit gate
# the client launches (-gate vad) and with -gate always.
#
# Latency: the microphone's feed and the cable are the left and right channels of one
# 2-channel null sink, so one recording of its monitor holds the click train that went in
# and what came out of the cable on one clock. A click comes every 2 s, longer than any
# delay worth measuring; the figure is the lag of the best cross-correlation of the two
# envelopes, searched over the whole period, and a peak that is weak or has a rival is
# refused with "no clear peak". The method is first checked against PulseAudio's loopback
# module set to known delays (its readings are printed beside the truth) and against a
# silent cable (which must give "no clear peak").
#
# Baseline: the microphone into the cable through the loopback module at its lowest
# delay, a path that holds no more than the server's own buffers. Each pair's delay is
# split into the server's own path (the baseline less the loopback's buffers), what the
# server holds of the helpers' capture and playback streams, the receive buffer and the
# rest; the stage figures are taken in the same recording window as the latency (the
# streams' buffers as means of one sample a second, the receive buffer from the receiver's
# report line printed in the window; with -gate vad it is often caught empty, between two
# bursts, and the 60 ms that playing waits for after each burst falls into the rest).
# Targets: CPU <= 3 % of a core per side, latency <= 150 ms after the window.
#
# With the Windows helper (Tandril语音.exe of the Windows build, under wine on the same
# PulseAudio server through Wine's WASAPI) the pairs run again with it on one side, then on
# the other; its CPU is the wine process's, and the wine server's is printed beside it as
# Wine's overhead.
#
#   TANDRIL_BENCH_DIR=<build dir>  (default build-bench)   TANDRIL_BENCH_NOBUILD=1
#   BENCH_SECONDS=60   BENCH_JOBS=2   BENCH_RTP_MS="40" (webrtcbin latencies; 0: its default)
#   TANDRIL_BENCH_WIN_VOICE=<Tandril语音.exe> (default build-windows/Tandril语音.exe; empty: Linux only)
#   TANDRIL_WINE=<wine64> (default /usr/lib/wine/wine64)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TANDRIL_BENCH_DIR:-$root/build-bench}
seconds=${BENCH_SECONDS:-60}
rtp_settings=${BENCH_RTP_MS:-40}
period_ms=2000 # between clicks
window=10      # seconds per latency reading: five clicks, and one 10-s report of the receiver
if [ -z "${TANDRIL_BENCH_NOBUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-2}" --target tandril_voice tandril-devservice >/dev/null
fi
helper="$build/bin/Tandril语音"
win_helper=${TANDRIL_BENCH_WIN_VOICE-$root/build-windows/Tandril语音.exe}
wine=${TANDRIL_WINE:-/usr/lib/wine/wine64}
[ -n "$win_helper" ] && [ -f "$win_helper" ] && [ -x "$wine" ] || win_helper=
for p in pulseaudio pacat parec pactl python3; do
  command -v "$p" >/dev/null || { echo "voice bench: $p is missing" >&2; exit 1; }
done

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$win_helper" ] && [ -d "$dir/wine" ]; then
    WINEPREFIX=$dir/wine "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

echo "load before: $(cat /proc/loadavg) on $(nproc) cores"

export PULSE_RUNTIME_PATH=$dir XDG_RUNTIME_DIR=$dir PULSE_SERVER=unix:$dir/native SDL_AUDIODRIVER=pulseaudio
# Both helpers on one machine: ICE on loopback alone.
export TANDRIL_VOICE_ICE_ADDRESSES=127.0.0.1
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
pulse=$!
pids+=($pulse)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/devservice/tandril-devservice" --port "$port" >"$dir/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening" "$dir/relay.log" && break; sleep 0.05; done

# A click every 2 s: 10 ms of 1 kHz at full scale, silence between; ten minutes of it.
python3 - "$dir/clicks.raw" "$period_ms" <<'EOF'
import math, struct, sys
rate, period = 8000, 8 * int(sys.argv[2])
one = b''.join(struct.pack('<h', int(20000 * math.sin(2 * math.pi * 1000 * t / rate)) if t < 80 else 0)
               for t in range(period))
open(sys.argv[1], 'wb').write(one * (600 * rate // period))
EOF
pacat --latency-msec=10 -d micfeed --rate=8000 --channels=1 --format=s16le --raw "$dir/clicks.raw" &
pids+=($!)

# What the server holds of some streams (their "Buffer Latency"), in ms, one line:
# "capture <ms> playback <ms>", summed over the source outputs and sink inputs of the
# processes or modules named ("pid:N" or "module:N"); "?" where none is found.
stream_buffers() {
  pactl list source-outputs >"$dir/so" 2>/dev/null || true
  pactl list sink-inputs >"$dir/si" 2>/dev/null || true
  python3 - "$dir/so" "$dir/si" "$@" <<'EOF'
import re, sys
def blocks(path):
    out, cur = [], None
    for line in open(path):
        if re.match(r'^(Source Output|Sink Input) #', line):
            cur = {}
            out.append(cur)
        elif cur is not None:
            m = re.search(r'Buffer Latency: (\d+) usec', line)
            if m:
                cur['lat'] = int(m.group(1)) / 1000
            m = re.search(r'application.process.id = "(\d+)"', line)
            if m:
                cur['pid:' + m.group(1)] = True
            m = re.search(r'Owner Module: (\d+)', line)
            if m:
                cur['module:' + m.group(1)] = True
    return out
def total(path, keys):
    got = [b['lat'] for b in blocks(path) if 'lat' in b and any(k in b for k in keys)]
    return '%.1f' % sum(got) if got else '?'
keys = sys.argv[3:]
print('capture %s playback %s' % (total(sys.argv[1], keys), total(sys.argv[2], keys)))
EOF
}

# One latency reading: records both channels of the probe for $window s and prints
# "<lag ms or 'no clear peak'> <capture ms> <playback ms> <receive frames>": the stage
# figures are the streams' buffers sampled each second of the same window (their means)
# and the receiver's report line printed in it. Arguments: the stream owners for
# stream_buffers, then the receiver's log (or nothing).
latency() {
  local log=${LATENCY_LOG:-}
  local lines=0
  [ -n "$log" ] && lines=$(wc -l <"$log")
  : >"$dir/stages"
  parec -d probe.monitor --rate=8000 --channels=2 --format=s16le --raw --latency-msec=10 "$dir/probe.raw" &
  local r=$!
  for _ in $(seq "$window"); do
    sleep 1
    stream_buffers "$@" >>"$dir/stages"
  done
  kill "$r"
  wait "$r" 2>/dev/null || true
  local depth="?"
  if [ -n "$log" ]; then
    depth=$( (tail -n +"$((lines + 1))" "$log" | grep -o "缓冲 [0-9]* 帧" || true) | head -1 | tr -dc '0-9')
    depth=${depth:-?}
  fi
  python3 - "$dir/probe.raw" "$period_ms" "$dir/stages" "$depth" <<'EOF'
import struct, sys
period = int(sys.argv[2])
d = open(sys.argv[1], 'rb').read()
x = struct.unpack('<%dh' % (len(d) // 2), d[:len(d) // 4 * 4])
def env(ch):
    v = x[ch::2]
    return [sum(abs(s) for s in v[i:i + 8]) for i in range(0, len(v) - 7, 8)]  # 1 ms steps
m, e = env(0), env(1)
n = min(len(m), len(e))
# The clicks that went in, where every lag of the period still lies inside the recording.
top = max(m[:n] or [0])
clicks = [(i, v) for i, v in enumerate(m[:max(0, n - period)]) if top > 0 and v > 0.05 * top]
lag = 'no clear peak'
if clicks:
    score = [sum(v * e[i + L] for i, v in clicks) for L in range(period)]
    best = max(range(period), key=score.__getitem__)
    # Clear: what came out at that lag has the clicks' shape (a cosine of at least 0.5)
    # and no other lag more than 30 ms away reaches half its score.
    norm = (sum(v * v for _, v in clicks) * sum(e[i + best] ** 2 for i, _ in clicks)) ** 0.5
    rival = max(score[L] for L in range(period) if min(abs(L - best), period - abs(L - best)) > 30)
    if score[best] > 0 and score[best] >= 0.5 * norm and rival <= 0.5 * score[best]:
        lag = str(best)
def mean(which):
    v = []
    for line in open(sys.argv[3]):
        f = line.split()
        try:
            v.append(float(f[which]))
        except (ValueError, IndexError):
            pass
    return '%.0f' % (sum(v) / len(v)) if v else '?'
print(lag.replace(' ', '_'), mean(1), mean(3), sys.argv[4])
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
labels = list(zip(sys.argv[5::3], sys.argv[6::3], sys.argv[7::3]))
def load(path):
    out = {}
    for line in open(path):
        pid, tid, t, name = line.split()
        out[(pid, tid)] = (int(t), name)
    return out
s0, s1 = load(a), load(b)
pct = lambda t: 100.0 * t / hz / secs
for pid, label, target in labels:
    per = []
    for (p, tid), (t, name) in s1.items():
        if p == pid:
            per.append((t - s0.get((p, tid), (0, name))[0], name, tid))
    total = sum(t for t, _, _ in per)
    per.sort(reverse=True)
    top = '  '.join('%s %.2f' % (name, pct(t)) for t, name, _ in per[:4] if t > 0)
    goal = '(target %s)' % target if target != '-' else ''
    print('    CPU %-13s %5.2f %% of a core %-11s busiest threads: %s' % (label, pct(total), goal, top))
EOF
}

loopback() { pactl load-module module-loopback source=mic sink=cable latency_msec="$1"; }

# The method against known delays, and against a cable that carries nothing.
echo "calibration: PulseAudio's loopback module from the microphone into the cable"
printf '    %-22s %s\n' "truth" "reading"
for truth in 100 400 800 1000; do
  mod=$(loopback "$truth")
  sleep 2
  read -r got _ <<<"$(latency)"
  pactl unload-module "$mod"
  verdict="off by more than 20 ms"
  [ "$got" != "no_clear_peak" ] && [ $((got > truth ? got - truth : truth - got)) -le 20 ] && verdict="within 20 ms"
  printf '    %-22s %s\n' "$truth ms" "${got//_/ } ms   $verdict"
done
read -r got _ <<<"$(latency)"
printf '    %-22s %s\n' "nothing on the cable" "${got//_/ }"

# Baseline: the server's own path, the loopback at its lowest delay.
mod=$(loopback 1)
sleep 2
read -r base_lag base_cap base_play _ <<<"$(latency "module:$mod")"
base_path=$(python3 -c "
import sys
try: print('%.0f' % (float(sys.argv[1]) - float(sys.argv[2]) - float(sys.argv[3])))
except ValueError: print('?')" "$base_lag" "$base_cap" "$base_play")
printf '%-34s mouth-to-ear %4s ms (its own buffers %s + %s ms: server path %s ms)\n' \
  "baseline (loopback, lowest delay)" "${base_lag//_/ }" "$base_cap" "$base_play" "$base_path"
threads "$pulse" >"$dir/t0"
sleep "$seconds"
threads "$pulse" >"$dir/t1"
cpu_report "$dir/t0" "$dir/t1" "$pulse" server -
pactl unload-module "$mod"
sleep 0.5

# A private wine prefix and its server, kept for the run, for the Windows helper.
wineserver_pid=
if [ -n "$win_helper" ]; then
  export WINEPREFIX=$dir/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  "$wine" wineboot -i >"$dir/wineboot.log" 2>&1 || true
  "$(dirname "$wine")/wineserver" -p 2>/dev/null || true
  wineserver_pid=$(python3 - "$WINEPREFIX" <<'EOF'
import glob, sys
for p in glob.glob('/proc/[0-9]*'):
    try:
        comm = open(p + '/comm').read().strip()
        env = open(p + '/environ', 'rb').read().split(b'\0')
    except OSError:
        continue
    if comm.startswith('wineserver') and ('WINEPREFIX=' + sys.argv[1]).encode() in env:
        print(p.split('/')[2])
        break
EOF
)
else
  echo "no Windows helper (TANDRIL_BENCH_WIN_VOICE, build-windows/Tandril语音.exe): Linux pairs only"
fi

# Starts one helper in the background, on Linux or (windows) under wine: "$!" is its pid.
start_helper() {
  local side=$1 log=$2
  shift 2
  if [ "$side" = windows ]; then
    SDL_AUDIODRIVER=wasapi "$wine" "$win_helper" "$@" >"$log" 2>&1 &
  else
    "$helper" "$@" >"$log" 2>&1 &
  fi
}

secret=bench-voice-$(date +%s%N)
# A pair: gate, RTP latency, then the sender's and the receiver's system (linux, windows).
run_pair() {
  local gate=$1 setting=$2 send_side=${3:-linux} recv_side=${4:-linux}
  local label="-gate $gate, RTP latency $setting ms"
  [ "$setting" = 0 ] && label="-gate $gate, RTP latency default"
  [ "$send_side$recv_side" = linuxlinux ] || label="$send_side → $recv_side, $label"
  local start now room="$secret-$gate-$setting-$send_side-$recv_side"
  start=$(date +%s.%N)
  export TANDRIL_VOICE_RTP_LATENCY_MS=$setting
  start_helper "$recv_side" "$dir/recv.log" -headless -secret "$room" -server "ws://127.0.0.1:$port/ws" \
    -stun "" -mode recv
  local recv=$!
  pids+=($recv)
  start_helper "$send_side" "$dir/send.log" -headless -secret "$room" -server "ws://127.0.0.1:$port/ws" \
    -stun "" -mode send -gate "$gate"
  local send=$!
  pids+=($send)
  for _ in $(seq 1200); do grep -q "连接状态: connected" "$dir/recv.log" && grep -q "连接状态: connected" "$dir/send.log" && break; sleep 0.05; done
  now=$(date +%s.%N)
  local connect
  connect=$(python3 -c "print(round(($now - $start) * 1000))")
  sleep 1
  local lag cap play depth lag2 cap2 play2 depth2
  read -r lag cap play depth <<<"$(LATENCY_LOG=$dir/recv.log latency "pid:$send" "pid:$recv")"
  local others=("$pulse" server -)
  [ -n "$wineserver_pid" ] && [ "$send_side$recv_side" != linuxlinux ] && others+=("$wineserver_pid" wineserver -)
  threads "$send" "$recv" "$pulse" $wineserver_pid >"$dir/t0"
  sleep "$seconds"
  threads "$send" "$recv" "$pulse" $wineserver_pid >"$dir/t1"
  # Again after the window: delay that piled up during it shows here.
  read -r lag2 cap2 play2 depth2 <<<"$(LATENCY_LOG=$dir/recv.log latency "pid:$send" "pid:$recv")"
  printf '%-34s connected %5s ms   mouth-to-ear %s ms, after %s s %s ms (target 150)   load %s\n' \
    "$label" "$connect" "${lag//_/ }" "$seconds" "${lag2//_/ }" "$(cut -d' ' -f1-3 /proc/loadavg)"
  # Where the delay sits, from the same recording window as each reading.
  python3 - "$base_path" "$lag" "$cap" "$play" "$depth" "$lag2" "$cap2" "$play2" "$depth2" <<'EOF'
import sys
base = sys.argv[1]
def split(total, cap, play, depth):
    try:
        buf = 20 * int(depth)
        rest = '%.0f' % (float(total) - float(base) - float(cap) - float(play) - buf)
        buf = str(buf)
    except ValueError:
        buf, rest = '?', '?'
    return 'server path %s, capture stream %s, playback stream %s, receive buffer %s, rest %s' % (
        base, cap, play, buf, rest)
print('    stages (ms) at first:      ' + split(*sys.argv[2:6]))
print('    stages (ms) after window:  ' + split(*sys.argv[6:10]))
EOF
  cpu_report "$dir/t0" "$dir/t1" "$send" "send/$send_side" 3 "$recv" "recv/$recv_side" 3 "${others[@]}"
  grep -h "静音检测" "$dir/send.log" | tail -1 | sed 's/^ */    /' || true
  kill -TERM "$send"
  wait "$send" 2>/dev/null || true
  # A helper under wine ends at once, without its goodbye: the receiver is ended too.
  [ "$send_side" = windows ] && kill -TERM "$recv" 2>/dev/null
  wait "$recv" 2>/dev/null || true
}

for setting in $rtp_settings; do
  run_pair vad "$setting"
  run_pair always "$setting"
  if [ -n "$win_helper" ]; then
    for gate in vad always; do
      run_pair "$gate" "$setting" windows linux
      run_pair "$gate" "$setting" linux windows
    done
  fi
done
echo "load after:  $(cat /proc/loadavg)"

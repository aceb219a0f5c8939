#!/usr/bin/env bash
# The devservice under hostile load, on 127.0.0.1 only:
#   1. a flood of BENCH_CONNS (50000) short connections, BENCH_FLOOD_JOBS (64) at a time:
#      answers by status, time, and the service's threads and address space at their peak
#      beside its figures at rest before the flood;
#   2. a 20000-deep JSON body to POST /api/login, then /healthz;
#   3. BENCH_ROOMS (4) relay rooms, each a sender pushing BENCH_ROOM_MIB (150) MiB to a reader
#      that reads nothing: the bytes the relay holds (its "queued" beside its 64 MiB budget)
#      and its resident memory at their peak, beside the resident memory before;
#   4. BENCH_STALLED (40) rooms, each a reader that reads nothing and a sender pushing up to
#      BENCH_STALLED_MIB (16) MiB, beside one working room whose sender sends BENCH_WORK_MSGS
#      (64) messages of 256 KiB: how many arrive and how fast, beside the same room alone
#      before; the bytes the relay holds at their peak beside its budget;
#   5. on a second service started with --idle-limit BENCH_IDLE_LIMIT (3) seconds:
#      BENCH_IDLE_CONNS (600) WebSockets that send nothing and one that pings every second:
#      /healthz while they are open and how long until it answers again, beside its time at
#      rest, and whether the pinging one is still served.
# Each phase ends with the service still answering /healthz, or the bench fails.
#
#   TANDRIL_BENCH_DIR=<build dir>  (default build-bench)   TANDRIL_BENCH_NOBUILD=1
#   BENCH_CONNS=50000  BENCH_FLOOD_JOBS=64  BENCH_ROOMS=4  BENCH_ROOM_MIB=150  BENCH_JOBS=2
#   BENCH_STALLED=40  BENCH_STALLED_MIB=16  BENCH_WORK_MSGS=64  BENCH_IDLE_CONNS=600  BENCH_IDLE_LIMIT=3
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${TANDRIL_BENCH_DIR:-$root/build-bench}
if [ -z "${TANDRIL_BENCH_NOBUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDRIL_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j "${BENCH_JOBS:-2}" --target tandril-devservice >/dev/null
fi
svc=$(find "$build" -name tandril-devservice -type f -perm -u+x | head -n 1)
[ -n "$svc" ] || { echo "devservice bench: no tandril-devservice in $build" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "load before: $(cat /proc/loadavg) on $(nproc) cores"
ulimit -n 65536 2>/dev/null || true
# start NAME ARGS...: a service on a free port of 127.0.0.1; sets pid and port.
start() {
  local name=$1
  shift
  "$svc" --port 0 "$@" >"$dir/$name.out" 2>"$dir/$name.err" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q listening "$dir/$name.out" && break
    sleep 0.1
  done
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/$name.out")
  [ -n "$port" ] || { echo "devservice bench: the service did not start" >&2; cat "$dir/$name.err" >&2; exit 1; }
}
start main
main_pid=$pid main_port=$port
start idle --idle-limit "${BENCH_IDLE_LIMIT:-3}"

BENCH_PID=$main_pid BENCH_PORT=$main_port BENCH_IDLE_PID=$pid BENCH_IDLE_PORT=$port python3 - <<'PY'
import json, os, socket, struct, sys, threading, time

pid = int(os.environ["BENCH_PID"])
port = int(os.environ["BENCH_PORT"])
conns = int(os.environ.get("BENCH_CONNS", "50000"))
jobs = int(os.environ.get("BENCH_FLOOD_JOBS", "64"))
rooms = int(os.environ.get("BENCH_ROOMS", "4"))
room_mib = int(os.environ.get("BENCH_ROOM_MIB", "150"))
stalled = int(os.environ.get("BENCH_STALLED", "40"))
stalled_mib = int(os.environ.get("BENCH_STALLED_MIB", "16"))
work_msgs = int(os.environ.get("BENCH_WORK_MSGS", "64"))
idle_conns = int(os.environ.get("BENCH_IDLE_CONNS", "600"))
idle_limit = float(os.environ.get("BENCH_IDLE_LIMIT", "3"))
idle_port = int(os.environ["BENCH_IDLE_PORT"])
ADDR = ("127.0.0.1", port)

def status(pid=pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Threads", "VmSize", "VmRSS"):
                out[k] = int(v.split()[0])
    return out

def http(method, target, body=b"", timeout=10, addr=ADDR):
    s = socket.create_connection(addr, timeout=timeout)
    try:
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        got = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    finally:
        s.close()
    head, _, rest = got.partition(b"\r\n\r\n")
    return (int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0), rest

def alive(what, addr=ADDR):
    code, _ = http("GET", "/healthz", addr=addr)
    print(f"  /healthz after {what}: {code}")
    if code != 200:
        sys.exit(f"devservice bench: the service stopped answering after {what}")

class Sampler:
    def __init__(self, extra=None):
        self.peak = status()
        self.extra, self.extra_peak = extra, 0
        self.stop = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()
    def run(self):
        while not self.stop.wait(0.05):
            try:
                st = status()
            except OSError:
                return
            for k, v in st.items():
                self.peak[k] = max(self.peak.get(k, 0), v)
            if self.extra:
                try:
                    self.extra_peak = max(self.extra_peak, self.extra())
                except Exception:
                    pass
    def done(self):
        self.stop.set()
        self.t.join()
        return self.peak

# 1. The flood.
rest = status()
counts, lock = {}, threading.Lock()
left = [conns]
def flood():
    while True:
        with lock:
            if left[0] == 0:
                return
            left[0] -= 1
        try:
            code, _ = http("GET", "/healthz", timeout=30)
        except OSError as e:
            code = type(e).__name__
        with lock:
            counts[code] = counts.get(code, 0) + 1
print(f"flood: {conns} short connections, {jobs} at a time")
sampler = Sampler()
t0 = time.monotonic()
workers = [threading.Thread(target=flood) for _ in range(jobs)]
for w in workers: w.start()
for w in workers: w.join()
took = time.monotonic() - t0
peak = sampler.done()
after = status()
print(f"  answers: {dict(sorted(counts.items(), key=str))} in {took:.1f} s ({conns / took:.0f}/s)")
print(f"  threads: {rest['Threads']} at rest, peak {peak['Threads']}, {after['Threads']} after")
print(f"  address space: {rest['VmSize'] // 1024} MiB at rest, peak {peak['VmSize'] // 1024} MiB, "
      f"{after['VmSize'] // 1024} MiB after")
big = 0
with open(f"/proc/{pid}/maps") as f:
    for line in f:
        lo, hi = (int(x, 16) for x in line.split()[0].split("-"))
        big += hi - lo >= 60 << 20
print(f"  of which {big} mappings of 60 MiB or more: malloc arenas of the threads that were (reserved, "
      f"not used; at most 8 per core), not their stacks")
alive("the flood")

# 2. A deeply nested body.
deep = b"[" * 20000 + b"]" * 20000
code, body = http("POST", "/api/login", deep)
print(f"deep JSON: POST /api/login with a 20000-deep body ({len(deep)} bytes): {code} {body.decode(errors='replace')}")
alive("the deep body")

# 3. Silent readers.
def ws(room, addr=ADDR, rcvbuf=0, refused_ok=False):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # the kernel takes little for it
    s.settimeout(30)
    s.connect(addr)
    s.sendall(f"GET /ws?room={room} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        b = s.recv(1)
        if not b:
            break
        got += b
    if b" 101 " not in got.split(b"\r\n")[0]:
        s.close()
        if refused_ok:
            return None
        sys.exit(f"devservice bench: upgrade refused: {got[:60]!r}")
    return s

piece = 512 << 10
# A binary frame with a zero mask: the payload goes as it is.
frame = struct.pack("!BBQ", 0x82, 0x80 | 127, piece) + b"\0\0\0\0" + bytes(piece)
def relay_state():
    return json.loads(http("GET", "/test/relay")[1])

def push(sent, i, s, mib):
    """Writes mib MiB on s, counting into sent[i]."""
    s.settimeout(5)  # a held sender: give up after 5 s without progress
    try:
        for _ in range(mib * 2):
            s.sendall(frame)
            sent[i] += piece
    except OSError:
        pass
sent = [0] * rooms

rest = status()
readers = [ws(f"slow{i}") for i in range(rooms)]
senders = [ws(f"slow{i}") for i in range(rooms)]
print(f"relay: {rooms} rooms, each a sender of {room_mib} MiB and a reader that reads nothing")
sampler = Sampler(lambda: relay_state()["queued"])
pushers = [threading.Thread(target=push, args=(sent, i, s, room_mib)) for i, s in enumerate(senders)]
for p in pushers: p.start()
for p in pushers: p.join()
time.sleep(1)
st = relay_state()
peak = sampler.done()
budget = st["budget"] >> 20
print(f"  taken from each sender before it was held: {', '.join(f'{n >> 20} MiB' for n in sent)}"
      f" (the rest waits in the senders' sockets)")
print(f"  held senders: {st['held']} of {rooms}; waiting in the relay: {st['queued'] >> 20} MiB now, "
      f"peak {sampler.extra_peak >> 20} MiB (budget {budget} MiB)")
print(f"  resident memory: {rest['VmRSS'] // 1024} MiB before, peak {peak['VmRSS'] // 1024} MiB")
if sampler.extra_peak > st["budget"]:
    sys.exit("devservice bench: the relay held more than its budget")
for s in readers + senders: s.close()
alive("the silent readers")

def recv_exact(s, n):
    got = bytearray()
    while len(got) < n:
        b = s.recv(n - len(got))
        if not b:
            raise OSError("connection ended")
        got += b
    return bytes(got)

def read_frame(s):
    """The next frame from the relay (unmasked): its opcode and payload."""
    b0, b1 = recv_exact(s, 2)
    n = b1 & 0x7f
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    return b0 & 0x0f, recv_exact(s, n)

def masked(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload  # a zero mask: the payload goes as it is

# 4. Stalled rooms beside a working one.
msg = 256 << 10
work_frame = masked(2, bytes(msg))
def working_room(name, limit):
    """Sends work_msgs messages through a fresh room; (messages arrived, seconds)."""
    reader, sender = ws(name), ws(name)
    reader.settimeout(limit)
    got = [0]
    def read():
        try:
            while got[0] < work_msgs:
                op, payload = read_frame(reader)
                if op == 2 and len(payload) == msg:
                    got[0] += 1
        except OSError:
            pass
    t = threading.Thread(target=read)
    t0 = time.monotonic()
    t.start()
    sender.settimeout(limit)
    try:
        for _ in range(work_msgs):
            sender.sendall(work_frame)
    except OSError:
        pass
    t.join()
    took = time.monotonic() - t0
    reader.close()
    sender.close()
    return got[0], took

base_got, base_took = working_room("work-alone", 30)
print(f"stalled rooms: {stalled} rooms, each a reader that reads nothing and a sender of up to {stalled_mib} MiB, "
      f"beside a working room sending {work_msgs} messages of {msg >> 10} KiB")
print(f"  the working room alone: {base_got} of {work_msgs} arrived in {base_took:.2f} s")
rest = status()
st_readers = [ws(f"stalled{i}", rcvbuf=64 << 10) for i in range(stalled)]
st_senders = [ws(f"stalled{i}") for i in range(stalled)]
st_sent = [0] * stalled
sampler = Sampler(lambda: relay_state()["queued"])
pushers = [threading.Thread(target=push, args=(st_sent, i, s, stalled_mib)) for i, s in enumerate(st_senders)]
for p in pushers: p.start()
held = 0
for _ in range(300):
    held = relay_state()["held"]
    if held >= stalled:
        break
    time.sleep(0.1)
got, took = working_room("work-beside", 30)
st = relay_state()
for p in pushers: p.join()
peak = sampler.done()
print(f"  held stalled senders: {held} of {stalled}; each wrote {min(st_sent) >> 20} to {max(st_sent) >> 20} MiB "
      f"before it was held (most of it waits in the sockets' buffers)")
print(f"  beside them: {got} of {work_msgs} arrived in {took:.2f} s")
print(f"  waiting in the relay: {st['queued'] >> 20} MiB, peak {sampler.extra_peak >> 20} MiB (budget {st['budget'] >> 20} MiB, "
      f"shared by the rooms with bytes waiting; the stalled rooms' early bytes stay until their readers go); "
      f"resident memory {rest['VmRSS'] // 1024} MiB before, peak {peak['VmRSS'] // 1024} MiB")
for s in st_readers + st_senders: s.close()
if got != work_msgs:
    sys.exit("devservice bench: the stalled rooms held the working room back")
alive("the stalled rooms")

# 5. Idle connections, on the service with a short idle limit.
IDLE = ("127.0.0.1", idle_port)
idle_pid = int(os.environ["BENCH_IDLE_PID"])
t0 = time.monotonic()
code, _ = http("GET", "/healthz", addr=IDLE)
at_rest = time.monotonic() - t0
live = ws("live", addr=IDLE)
live.settimeout(5)
idle = []
refused = 0
t0 = time.monotonic()
for i in range(idle_conns):
    s = ws(f"idle{i}", addr=IDLE, refused_ok=True)
    if s is None:
        refused += 1
    else:
        idle.append(s)
opened = time.monotonic() - t0
print(f"idle connections: {idle_conns} WebSockets that send nothing (idle limit {idle_limit:g} s) and one that pings every second")
print(f"  opened in {opened:.1f} s: {len(idle)} taken, {refused} refused; threads {status(idle_pid)['Threads']}")
def healthz(addr):
    """The status of /healthz, or how the connection failed (a refusal may come as a reset)."""
    try:
        return http("GET", "/healthz", addr=addr, timeout=5)[0]
    except OSError as e:
        return type(e).__name__
print(f"  /healthz while they are open: {healthz(IDLE)}")
def ping_live():
    live.sendall(masked(9, b""))
    while True:
        op, _ = read_frame(live)
        if op == 10:
            return True
live_ok = True
served_after = None
deadline = time.monotonic() + idle_limit + 30
next_ping = 0
while time.monotonic() < deadline:
    now = time.monotonic()
    if now >= next_ping:
        try:
            ping_live()
        except OSError:
            live_ok = False
        next_ping = now + 1
    if healthz(IDLE) == 200:
        served_after = time.monotonic() - t0
        break
    time.sleep(0.1)
for s in idle: s.close()
try:
    ping_live()
except OSError:
    live_ok = False
live.close()
if served_after is None:
    sys.exit("devservice bench: the idle connections kept /healthz out")
print(f"  /healthz answered again {served_after:.1f} s after the first idle connection opened "
      f"(at rest it took {at_rest * 1000:.1f} ms); the pinging connection {'still served' if live_ok else 'CLOSED'}")
if not live_ok:
    sys.exit("devservice bench: the idle limit closed a connection that pings")
alive("the idle connections", addr=IDLE)
PY

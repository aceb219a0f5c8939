#!/usr/bin/env bash
# The devservice under hostile load, on 127.0.0.1 only:
#   1. a flood of BENCH_CONNS (50000) short connections, BENCH_FLOOD_JOBS (64) at a time:
#      answers by status, time, and the service's threads and address space at their peak
#      beside its figures at rest before the flood;
#   2. a 20000-deep JSON body to POST /api/login, then /healthz;
#   3. BENCH_ROOMS (4) relay rooms, each a sender pushing BENCH_ROOM_MIB (150) MiB to a reader
#      that reads nothing: the bytes the relay holds (its "queued" beside its 64 MiB budget)
#      and its resident memory at their peak, beside the resident memory before.
# Each phase ends with the service still answering /healthz, or the bench fails.
#
#   TANDRIL_BENCH_DIR=<build dir>  (default build-bench)   TANDRIL_BENCH_NOBUILD=1
#   BENCH_CONNS=50000  BENCH_FLOOD_JOBS=64  BENCH_ROOMS=4  BENCH_ROOM_MIB=150  BENCH_JOBS=2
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
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

echo "load before: $(cat /proc/loadavg) on $(nproc) cores"
ulimit -n 65536 2>/dev/null || true
"$svc" --port 0 >"$dir/out" 2>"$dir/err" &
pid=$!
for _ in $(seq 100); do
  grep -q listening "$dir/out" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/out")
[ -n "$port" ] || { echo "devservice bench: the service did not start" >&2; cat "$dir/err" >&2; exit 1; }

BENCH_PID=$pid BENCH_PORT=$port python3 - <<'PY'
import json, os, socket, struct, sys, threading, time

pid = int(os.environ["BENCH_PID"])
port = int(os.environ["BENCH_PORT"])
conns = int(os.environ.get("BENCH_CONNS", "50000"))
jobs = int(os.environ.get("BENCH_FLOOD_JOBS", "64"))
rooms = int(os.environ.get("BENCH_ROOMS", "4"))
room_mib = int(os.environ.get("BENCH_ROOM_MIB", "150"))
ADDR = ("127.0.0.1", port)

def status():
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Threads", "VmSize", "VmRSS"):
                out[k] = int(v.split()[0])
    return out

def http(method, target, body=b"", timeout=10):
    s = socket.create_connection(ADDR, timeout=timeout)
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

def alive(what):
    code, _ = http("GET", "/healthz")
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
def ws(room):
    s = socket.create_connection(ADDR, timeout=30)
    s.sendall(f"GET /ws?room={room} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        b = s.recv(1)
        if not b:
            sys.exit("devservice bench: no WebSocket upgrade")
        got += b
    if b" 101 " not in got.split(b"\r\n")[0]:
        sys.exit(f"devservice bench: upgrade refused: {got[:60]!r}")
    return s

piece = 512 << 10
# A binary frame with a zero mask: the payload goes as it is.
frame = struct.pack("!BBQ", 0x82, 0x80 | 127, piece) + b"\0\0\0\0" + bytes(piece)
def relay_state():
    return json.loads(http("GET", "/test/relay")[1])

sent = [0] * rooms
def push(i, s):
    s.settimeout(5)  # a held sender: give up after 5 s without progress
    try:
        for _ in range(room_mib * 2):
            s.sendall(frame)
            sent[i] += piece
    except OSError:
        pass

rest = status()
readers = [ws(f"slow{i}") for i in range(rooms)]
senders = [ws(f"slow{i}") for i in range(rooms)]
print(f"relay: {rooms} rooms, each a sender of {room_mib} MiB and a reader that reads nothing")
sampler = Sampler(lambda: relay_state()["queued"])
pushers = [threading.Thread(target=push, args=(i, s)) for i, s in enumerate(senders)]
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
PY

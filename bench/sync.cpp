// Two engines in step through the devservice relay on 127.0.0.1, each in its own
// tandril-engine-host process:
//   - one batch file of the largest size from A to B, timed from SendBatch to EvRecvFile and
//     checked byte-exact, with A's memory growth while it streams and B's peak;
//   - beside it, in the same run: the crypto floor of the same bytes (BLAKE2b-256 on each
//     side, AES-GCM seal and open of every 64 KiB chunk) and a raw WebSocket copy of as many
//     frame-sized messages through the same relay;
//   - the copied-file path: the same file read and sealed as the engine does it, beside its
//     own floor (SHA-256, BLAKE2b-256 and AES-GCM of the same bytes, one after another),
//     then sent as a copied file from A to B, timed and checked like the batch file, with
//     A's peak (its resend record included) beside payload + frames.
//   - many small files: 500 and 10,000 files of 4 KiB from A to B, as SendBatch takes
//     them (slices of 500, back to back), each checked byte-exact under its relative path,
//     with files per second, the CPU and the peak memory of sender, receiver and relay;
//     beside them, in the same run, the same bytes as one batch file and a `cp -r` of the
//     folder; then the 500 files again through a relay that answers pings 20 ms late.
//   - relay restarts: 2,000 small files from A to B while the devservice is killed twice
//     and started again on its port; every file delivered once, no duplicates, every
//     result "delivered".
//   - a slow link: both hosts through a throttling proxy (50 KB/s each way) to the relay; a
//     batch of 400 files of 16 KiB and one of 8 MiB, with their time beside 1.25 x bytes /
//     rate, the reconnects and the results that end delivered.
//   The load average is printed at the start and the end: the machine may be shared.
//   bench_sync [rounds] [--files] [--restart] [--slow]   (each flag: that section alone)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/process.h"
#include "base/ws_client.h"
#include "bench/procmem.h"
#include "bench/throttle_proxy.h"
#include "client/account/account.h"
#include "client/core/crypto.h"
#include "client/engine/engine_files.h"
#include "client/engine/loopguard.h"
#include "client/engine/engine_route.h"
#include "client/engine/protocol.h"
#include "tests/integration/devservice_fixture.h"
#include "tests/integration/engine_host_driver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using std::chrono::seconds;
using tandril::testing::Devservice;
using tandril::testing::EngineHost;
using tandril::testing::TempDir;

const std::string kKeyHex(64, 'c');
using bench::check;
using bench::mib;
using bench::procMem;
using bench::resetPeak;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double since(Clock::time_point t) { return secs(Clock::now() - t); }

std::string loadAvg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The CPU time a process has used so far, user and system, in seconds.
double cpuSecs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// The time a process's threads (those alive now) spent runnable but waiting for a CPU, in
// seconds: on a shared machine, the part of the wall time that was the machine's.
double cpuWaitSecs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) ns += wait;
  }
  return ns / 1e9;
}

// Samples a process's resident size until stopped; the largest seen.
class rssSampler {
 public:
  explicit rssSampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      max_ = std::max<int64_t>(max_, procMem(pid_, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  int64_t stop() {
    stop_ = true;
    thread_.join();
    return max_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_{0};
  std::thread thread_;
};

struct account {
  std::vector<tandril::LoginResult> devices;
  static account make(const std::string& base, const std::string& phone, int n) {
    tandril::AccountClient c(base);
    account a;
    for (int i = 0; i < n; i++) {
      tandril::Config d = tandril::DefaultConfig();
      d.DeviceID = std::string(31, 'e') + char('0' + i);
      d.DeviceName = "bench" + std::to_string(i);
      auto r = i == 0 ? c.Register(base::Context(), phone, kKeyHex, d) : c.Login(base::Context(), phone, kKeyHex, d);
      check(r.ok(), "login: " + (r ? std::string() : r.error().Text()));
      a.devices.push_back(*r);
    }
    tandril::Roles roles;
    roles.SenderIDs = {a.devices[0].DeviceID};
    for (int i = 1; i < n; i++) roles.ReceiverIDs.push_back(a.devices[size_t(i)].DeviceID);
    check(c.SetRoles(base::Context(), a.devices[0].Token, false, roles).ok(), "roles");
    return a;
  }
};

// url: the relay's address when not the devservice's own.
std::unique_ptr<EngineHost> host(const Devservice& svc, const std::string& token, const fs::path& recv,
                                 bool files, const std::string& url = {}) {
  auto h = EngineHost::Start();
  check(h.ok(), "engine host");
  auto& e = *h;
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"server_url", url.empty() ? svc.RelayURL() : url},
                                                                      {"token", token},
                                                                      {"phone", "13900000000"},
                                                                      {"e2e_key", kKeyHex},
                                                                      {"recv_dir", recv.string()},
                                                                      {"sync_files", files ? "true" : "false"},
                                                                      {"ask_over_mb", "1000"}})
    check(e->Do("set " + k + " " + v).ok(), "set " + k);
  check(e->Do("start").ok(), "start");
  return std::move(e);
}

// Waits for an EvRecvFile of that name after the first `from` events; returns it.
json waitFile(EngineHost& h, size_t from, const std::string& name) {
  size_t index = 0;
  auto ev = h.WaitEvent(
      [&](const json& e) { return index++ >= from && e["kind"] == tandril::EvRecvFile && e["text"] == name; }, seconds(300));
  check(ev.has_value(), name + " never arrived");
  return *ev;
}

// When the first (or last) event of a kind after `from` was read, in seconds; -1: none.
double at(const std::vector<json>& evs, size_t from, int kind, bool last = false) {
  double t = -1;
  for (size_t i = from; i < evs.size(); i++)
    if (evs[i]["kind"] == kind) {
      t = double(evs[i]["at_us"].get<int64_t>()) / 1e6;
      if (!last) break;
    }
  return t;
}

std::string fileSha(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::ToHex(base::Sha256Sum(base::Bytes(std::istreambuf_iterator<char>(in), {})));
}

// The floor: the sender's digest, each chunk sealed in place and opened in place, the
// receiver's digest.
double floorPath(const base::Bytes& key, const base::Bytes& payload) {
  const size_t count = tandril::chunkCount(payload.size());
  std::vector<base::Bytes> slots(count);
  for (size_t i = 0; i < count; i++) {
    size_t lo = i * tandril::chunkSize, hi = std::min(payload.size(), lo + tandril::chunkSize);
    slots[i].assign(payload.begin() + long(lo), payload.begin() + long(hi));
    slots[i].resize(hi - lo + base::kAesGcmTagSize);
  }
  uint8_t nonce[base::kAesGcmNonceSize] = {};
  uint8_t aad[tandril::frameHeaderLen] = {};
  auto t0 = Clock::now();
  base::Bytes digest = base::Blake2b256Sum(payload);
  for (size_t i = 0; i < count; i++) {
    std::memcpy(nonce, &i, sizeof i);
    auto& s = slots[i];
    const size_t n = s.size() - base::kAesGcmTagSize;
    check(!base::AesGcmSealInto(key, nonce, std::span(s).first(n), aad, s), "seal");
  }
  base::Blake2b256 received;
  for (size_t i = 0; i < count; i++) {
    std::memcpy(nonce, &i, sizeof i);
    auto& s = slots[i];
    const size_t n = s.size() - base::kAesGcmTagSize;
    check(!base::AesGcmOpenInto(key, nonce, s, aad, std::span(s).first(n)), "open");
    received.Update(std::span(s).first(n));
  }
  check(received.Final() == digest, "floor digest");
  return secs(Clock::now() - t0);
}

// What the copied-file path cannot do without, one pass after another: the loop guard's
// SHA-256 of the file, the BLAKE2b-256 of the payload and the AES-GCM seal of its chunks.
double copiedFloor(const base::Bytes& key, const base::Bytes& content, const base::Bytes& payload) {
  const size_t count = tandril::chunkCount(payload.size());
  std::vector<base::Bytes> slots(count);
  for (size_t i = 0; i < count; i++) {
    size_t lo = i * tandril::chunkSize, hi = std::min(payload.size(), lo + tandril::chunkSize);
    slots[i].resize(hi - lo + base::kAesGcmTagSize);
  }
  uint8_t nonce[base::kAesGcmNonceSize] = {};
  uint8_t aad[tandril::frameHeaderLen] = {};
  auto t0 = Clock::now();
  base::Bytes guard = base::Sha256Sum(content);
  base::Bytes digest = base::Blake2b256Sum(payload);
  for (size_t i = 0; i < count; i++) {
    std::memcpy(nonce, &i, sizeof i);
    const size_t lo = i * tandril::chunkSize, n = slots[i].size() - base::kAesGcmTagSize;
    check(!base::AesGcmSealInto(key, nonce, std::span(payload).subspan(lo, n), aad, slots[i]), "seal");
  }
  const double t = since(t0);
  check(guard.size() == 32 && digest.size() == 32, "digests");
  return t;
}

// As many frame-sized binary messages as the file's frames, from one raw connection to
// another through the relay; from the first write to the last read.
double rawCopy(const Devservice& svc, const account& acct, size_t messages, size_t size) {
  base::WsOptions o;
  o.read_timeout = base::Duration::zero();
  o.ping_interval = base::Duration::zero();
  o.write_timeout = seconds(60);
  auto ctx = base::Context::WithTimeout(base::Context::Background(), seconds(10));
  auto a = base::WsConn::Dial(ctx, svc.RelayURL() + "?token=" + acct.devices[0].Token, o);
  auto b = base::WsConn::Dial(ctx, svc.RelayURL() + "?token=" + acct.devices[1].Token, o);
  check(a.ok() && b.ok(), "raw dial");
  // Both have joined once the second's peers notice says two.
  for (;;) {
    auto m = (*a)->Read(base::Context::WithTimeout(base::Context::Background(), seconds(10)));
    check(m.ok(), "raw peers");
    if (m->type == base::WsType::Text && json::parse(m->data, nullptr, false).value("n", 0) == 2) break;
  }
  base::Bytes msg(size, 0x42);
  std::atomic<size_t> got{0};
  auto t0 = Clock::now();
  std::thread reader([&] {
    while (got < messages) {
      auto m = (*b)->Read(base::Context::WithTimeout(base::Context::Background(), seconds(60)));
      check(m.ok(), "raw read");
      if (m->type == base::WsType::Binary) got++;
    }
  });
  for (size_t i = 0; i < messages; i++) check(!(*a)->WriteBinary(msg), "raw write");
  reader.join();
  return secs(Clock::now() - t0);
}

// Many small files: a folder of `slices` parts of 500 files (5 folders of 100 in each, the
// folders' names unique over the parts), each part sent by one SendBatch, as a folder scan or
// drop takes at most 500.
constexpr int64_t kSmall = 4096;
constexpr int kSlice = 500, kPerFolder = 100;

// The bytes of file i of a set: unique to (set, i), so that no two are one item.
base::Bytes smallContent(int set, int i) {
  base::Bytes b(kSmall);
  uint64_t x = uint64_t(set) << 32 | uint64_t(i);
  for (size_t k = 0; k < b.size(); k += 8) {
    x += 0x9e3779b97f4a7c15ULL;  // splitmix64
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(b.data() + k, &z, 8);
  }
  return b;
}

// Unique over the sets too: the receiver keeps every set's files.
std::string smallRel(int set, int i) {
  return base::Sprintf("s%d-d%03d/f%03d.bin", set, i / kPerFolder, i % kPerFolder);
}

void writeBytes(const fs::path& p, const base::Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  check(bool(out), "write " + p.string());
}

base::Bytes readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

// root/part-NN/dXXX/fYYY.bin for n files; the parts, in order.
std::vector<fs::path> makeSmallFiles(const fs::path& root, int set, int n) {
  std::vector<fs::path> parts;
  for (int i = 0; i < n; i++) {
    if (i % kSlice == 0) parts.push_back(root / base::Sprintf("part-%02d", i / kSlice));
    const fs::path p = parts.back() / smallRel(set, i);
    if (i % kPerFolder == 0) fs::create_directories(p.parent_path());
    writeBytes(p, smallContent(set, i));
  }
  return parts;
}

// Every file of the set under its relative path, byte for byte, and no other file of the set.
void checkSmallFiles(const fs::path& recv, int set, int n) {
  size_t found = 0;
  const std::string prefix = base::Sprintf("s%d-", set);
  for (const auto& top : fs::directory_iterator(recv))
    if (top.path().filename().string().rfind(prefix, 0) == 0)
      for (const auto& en : fs::recursive_directory_iterator(top.path()))
        if (en.is_regular_file()) found++;
  check(found == size_t(n), base::Sprintf("%d files of set %d received, %d sent", found, set, n));
  for (int i = 0; i < n; i++)
    check(readBytes(recv / smallRel(set, i)) == smallContent(set, i), smallRel(set, i) + " differs or is missing");
}

// What one side of a measured send used: CPU seconds, seconds runnable but waiting for a CPU,
// and the growth of its peak over its size at the start.
struct usage {
  double cpu = 0, wait = 0;
  int64_t peak = 0;
};

class side {
 public:
  explicit side(pid_t p) : pid_(p) {
    resetPeak(pid_);
    rss0_ = procMem(pid_, "VmRSS");
    cpu0_ = cpuSecs(pid_);
    wait0_ = cpuWaitSecs(pid_);
  }
  usage stop() const {
    return {cpuSecs(pid_) - cpu0_, std::max(0.0, cpuWaitSecs(pid_) - wait0_),
            std::max<int64_t>(0, procMem(pid_, "VmHWM") - rss0_)};
  }

 private:
  pid_t pid_;
  double cpu0_ = 0, wait0_ = 0;
  int64_t rss0_ = 0;
};

struct sendFigures {
  double secs = 0;
  usage sender, receiver, relay, driver;
};

// Counts the events of a kind after `from`, waiting until there are n; when the n-th was read.
double waitCount(EngineHost& h, size_t from, int kind, size_t n, const std::string& what) {
  const auto limit = Clock::now() + seconds(600);
  // By the kinds alone, unparsed: the bench must not take the hosts' CPUs.
  for (;;) {
    if (auto at = h.KindAt(kind, from, n)) return double(*at) / 1e6;
    check(Clock::now() < limit, base::Sprintf("%s: fewer than %d after 600 s", what, n));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

double steadySecs(Clock::time_point t) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count()) / 1e6;
}

// Sends the parts one SendBatch after another, back to back, from a to b; timed from the first
// to b's n-th EvRecvFile, the CPU counted until a reported the n-th sent.
sendFigures sendParts(EngineHost& a, EngineHost& b, pid_t relay, const std::vector<fs::path>& parts, size_t n) {
  const size_t beforeA = a.EventCount(), beforeB = b.EventCount();
  side sa(a.Pid()), sb(b.Pid()), sr(relay), sd(getpid());
  const auto t0 = Clock::now();
  for (const auto& p : parts) check(a.Do("batch " + p.string(), seconds(300)).ok(), "batch " + p.string());
  sendFigures f;
  f.secs = waitCount(b, beforeB, tandril::EvRecvFile, n, "files received") - steadySecs(t0);
  waitCount(a, beforeA, tandril::EvSent, n, "files reported sent");
  f.sender = sa.stop();
  f.receiver = sb.stop();
  f.relay = sr.stop();
  f.driver = sd.stop();
  return f;
}

void printSend(const char* label, const sendFigures& f, size_t n) {
  std::printf("%-24s %.3f s  %.0f files/s  byte-exact under their relative paths\n", label, f.secs,
              double(n) / f.secs);
  std::printf("  cpu                    sender %.2f s, receiver %.2f s, relay %.2f s (this bench %.2f s)\n",
              f.sender.cpu, f.receiver.cpu, f.relay.cpu, f.driver.cpu);
  std::printf("  waiting for a cpu      sender %.2f s, receiver %.2f s, relay %.2f s (threads alive at the end)\n",
              f.sender.wait, f.receiver.wait, f.relay.wait);
  std::printf("  peak growth            sender %.1f MiB, receiver %.1f MiB, relay %.1f MiB\n", mib(double(f.sender.peak)),
              mib(double(f.receiver.peak)), mib(double(f.relay.peak)));
}

double runCp(const fs::path& from, const fs::path& to) {
  const auto t0 = Clock::now();
  auto r = base::Run({"cp", "-r", from.string(), to.string()}, seconds(300));
  const double t = since(t0);
  check(r.ok() && r->exit_code == 0, "cp -r");
  return t;
}

void manyFiles(const Devservice& svc) {
  // Nothing is removed before the end: the inodes of files just removed make the file system
  // slow to make new ones for a few seconds, which would be charged to the receiver.
  TempDir work, recv, recvA, recvLate;
  auto acct = account::make(svc.BaseURL(), "13900000092", 2);
  auto a = host(svc, acct.devices[0].Token, recvA.path(), false);
  auto b = host(svc, acct.devices[1].Token, recv.path(), false);
  check(a->WaitStatus(5, seconds(30)) && b->WaitStatus(5, seconds(30)), "online");

  struct figures {
    int n;
    sendFigures files, one;
    double cp = 0;
  };
  std::vector<figures> all;
  int set = 1;
  for (int n : {kSlice, 10000}) {
    figures fg{n, {}, {}, 0};
    const fs::path root = work.path() / base::Sprintf("small-%d", n);
    const auto parts = makeSmallFiles(root, set, n);
    fg.files = sendParts(*a, *b, svc.Pid(), parts, size_t(n));
    checkSmallFiles(recv.path(), set, n);
    // The floors: the same bytes as one batch file, and cp -r of the folder.
    const fs::path one = work.path() / base::Sprintf("one-%d", n);
    fs::create_directories(one);
    base::Bytes joined;
    for (int i = 0; i < n; i++) {
      const base::Bytes c = smallContent(set + 1, i);
      joined.insert(joined.end(), c.begin(), c.end());
    }
    const std::string name = base::Sprintf("joined-%d.bin", n);
    writeBytes(one / name, joined);
    fg.one = sendParts(*a, *b, svc.Pid(), {one}, 1);
    check(readBytes(recv.path() / name) == joined, name + " differs");
    fg.cp = runCp(root, work.path() / base::Sprintf("copy-%d", n));
    all.push_back(fg);
    set += 2;
  }
  a.reset();
  b.reset();

  // The 500 files again, with a relay that answers pings 20 ms late.
  sendFigures late;
  {
    auto slow = Devservice::Start(Devservice::Options{.tls = false, .extra_args = {"--pong-delay", "0.02"}});
    check(slow.ok(), "devservice with late pongs: " + (slow ? std::string() : slow.error().Text()));
    auto acct2 = account::make((*slow)->BaseURL(), "13900000093", 2);
    auto la = host(**slow, acct2.devices[0].Token, recvA.path(), false);
    auto lb = host(**slow, acct2.devices[1].Token, recvLate.path(), false);
    check(la->WaitStatus(5, seconds(30)) && lb->WaitStatus(5, seconds(30)), "online through the late relay");
    const auto parts = makeSmallFiles(work.path() / "small-late", set, kSlice);
    late = sendParts(*la, *lb, (*slow)->Pid(), parts, kSlice);
    checkSmallFiles(recvLate.path(), set, kSlice);
  }

  std::printf("many small files         files of %lld bytes, SendBatch in slices of %d, back to back\n",
              static_cast<long long>(kSmall), kSlice);
  for (const auto& fg : all) {
    const double m = mib(double(kSmall) * fg.n);
    std::printf("%d files (%.1f MiB)\n", fg.n, m);
    std::printf("  cp -r of the folder    %.3f s  %.0f files/s\n", fg.cp, fg.n / fg.cp);
    std::printf("  same bytes as one file %.3f s  %.0f MiB/s\n", fg.one.secs, m / fg.one.secs);
    printSend("  batch A to B", fg.files, size_t(fg.n));
    std::printf("  vs one file            %.1f x\n", fg.files.secs / fg.one.secs);
    std::printf("  vs cp -r               %.1f x%s\n", fg.files.secs / fg.cp,
                fg.n == 10000 ? " (target <= 4)" : "");
  }
  std::printf("%d files, pongs 20 ms late\n", kSlice);
  printSend("  batch A to B", late, kSlice);
  std::printf("  vs pongs at once       %.1f x; %.3f s (target <= 1.5 s)\n", late.secs / all[0].files.secs, late.secs);
  // Flat: the peak at 10,000 files within 4 MiB of the peak at 500.
  for (const auto& [name, small, many] :
       {std::tuple<const char*, int64_t, int64_t>{"receiver", all[0].files.receiver.peak, all[1].files.receiver.peak},
        {"relay", all[0].files.relay.peak, all[1].files.relay.peak}})
    std::printf("%-8s peak growth       %.1f MiB at %d files, %.1f MiB at %d: %s (target: flat, within 4 MiB)\n", name,
                mib(double(small)), all[0].n, mib(double(many)), all[1].n,
                many <= small + (int64_t(4) << 20) ? "flat" : "grows");
}

// 2,000 small files from A to B while the devservice is killed (SIGKILL) twice and started
// again on its port 2 s later, its accounts kept in a data folder: every file delivered
// once, no duplicates, every result "delivered".
void relayRestarts() {
  constexpr int n = 2000, set = 20;
  TempDir work, recv, recvA, data;
  const auto relay = [&](const std::vector<std::string>& port) {
    std::vector<std::string> args = {"--data", data.path().string()};
    args.insert(args.end(), port.begin(), port.end());
    auto started = Devservice::Start(Devservice::Options{.tls = false, .extra_args = args});
    check(started.ok(), "devservice: " + (started ? std::string() : started.error().Text()));
    return std::move(started).value();
  };
  auto svc = relay({});
  const std::string port = std::to_string(svc->Port());
  auto acct = account::make(svc->BaseURL(), "13900000094", 2);
  auto a = host(*svc, acct.devices[0].Token, recvA.path(), false);
  auto b = host(*svc, acct.devices[1].Token, recv.path(), false);
  check(a->WaitStatus(5, seconds(30)) && b->WaitStatus(5, seconds(30)), "online");
  const auto parts = makeSmallFiles(work.path() / "small-restart", set, n);

  const auto countRecv = [&] {
    const auto evs = b->Events();
    return size_t(std::count_if(evs.begin(), evs.end(), [](const json& ev) { return ev["kind"] == tandril::EvRecvFile; }));
  };
  const auto t0 = Clock::now();
  // A slice asked for while the relay is down finds no peer: asked again until it is taken.
  std::thread sender([&] {
    for (const auto& p : parts) {
      const auto limit = Clock::now() + seconds(120);
      while (!a->Do("batch " + p.string(), seconds(300)).ok()) {
        check(Clock::now() < limit, "batch " + p.string() + " not taken within 120 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  });
  std::vector<size_t> landedAtKill;
  for (size_t at : {size_t(n) / 4, size_t(n) * 5 / 8}) {
    waitCount(*b, 0, tandril::EvRecvFile, at, "files received before the relay goes");
    svc->Kill();
    landedAtKill.push_back(countRecv());
    std::this_thread::sleep_for(seconds(2));
    svc = relay({"--port", port});
  }
  sender.join();

  // Every file's newest result, until all are in and delivered, or 120 s after the last file.
  const auto delivered = [&](const json& res) {
    const json& r = res["results"];
    return r.size() == 1 && r[0]["id"] == acct.devices[1].DeviceID && r[0]["state"] == 0;
  };
  std::map<uint64_t, json> outcome;
  const auto tally = [&] {
    outcome.clear();
    for (const auto& ev : a->Events())
      if (ev["kind"] == tandril::EvSendResult) outcome[ev["id"].get<uint64_t>()] = ev["result"];
    return size_t(std::count_if(outcome.begin(), outcome.end(), [&](const auto& o) { return delivered(o.second); }));
  };
  auto limit = Clock::now() + seconds(300);
  while (countRecv() < size_t(n) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double secsAll = since(t0);
  limit = Clock::now() + seconds(120);
  size_t good = tally();
  while ((outcome.size() < size_t(n) || good < size_t(n)) && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    good = tally();
  }
  std::map<int, size_t> states;  // of the results not delivered: by the first device state
  for (const auto& [id, res] : outcome)
    if (!delivered(res)) states[res["results"].empty() ? -1 : res["results"][0]["state"].get<int>()]++;

  size_t exact = 0, onDisk = 0;
  for (int i = 0; i < n; i++) exact += readBytes(recv.path() / smallRel(set, i)) == smallContent(set, i);
  for (const auto& en : fs::recursive_directory_iterator(recv.path())) onDisk += en.is_regular_file();
  std::map<std::string, int> names;
  for (const auto& ev : b->Events())
    if (ev["kind"] == tandril::EvRecvFile) names[ev["text"].get<std::string>()]++;
  const size_t once = size_t(std::count_if(names.begin(), names.end(), [](const auto& kv) { return kv.second == 1; }));
  const size_t dupes = (onDisk - std::min(onDisk, exact)) +
                       size_t(std::count_if(names.begin(), names.end(), [](const auto& kv) { return kv.second > 1; }));

  std::printf("relay restarts           %d files of %lld bytes, the devservice killed twice (SIGKILL, back on its port 2 s later)\n",
              n, static_cast<long long>(kSmall));
  std::printf("  killed at              %zu and %zu files received; all received after %.1f s\n", landedAtKill[0],
              landedAtKill[1], secsAll);
  std::printf("  delivered once         %zu of %d byte-exact, each received once: %zu (target %d)\n", exact, n, once, n);
  std::printf("  duplicates             %zu (target 0)\n", dupes);
  std::printf("  results \"delivered\"    %zu of %d, %zu results (target %d)", good, n, outcome.size(), n);
  for (const auto& [state, k] : states) std::printf("; %s %zu", state < 0 ? "legacy" : base::Sprintf("state %d", state).c_str(), k);
  std::printf("\n");
  std::fflush(stdout);
}

// The last send result of each transfer id after `from`: how many of them say every target
// got it.
size_t deliveredResults(EngineHost& h, size_t from) {
  std::map<uint64_t, bool> last;
  const auto evs = h.Events();
  for (size_t i = from; i < evs.size(); i++) {
    if (evs[i]["kind"] != tandril::EvSendResult) continue;
    bool all = !evs[i]["result"]["results"].empty();
    for (const auto& r : evs[i]["result"]["results"]) all = all && r["state"] == int(tandril::StateDelivered);
    last[evs[i]["id"].get<uint64_t>()] = all;
  }
  return size_t(std::count_if(last.begin(), last.end(), [](const auto& p) { return p.second; }));
}

// A slow link: both hosts reach the relay through a proxy of kSlowRate bytes per second each
// way. A batch of 400 files of 16 KiB, then one file of 8 MiB; each timed from SendBatch to
// the last file saved, beside 1.25 x its bytes / the rate, with the connections the proxy took
// beyond the first two and the results that end delivered (late receipts included, waited
// for up to the 300 s that a late result is kept).
constexpr double kSlowRate = 50000;

void slowLink(const Devservice& svc) {
  TempDir work, recv, recvA;
  bench::throttleProxy proxy(svc.Port(), kSlowRate);
  const std::string url = base::Sprintf("ws://127.0.0.1:%d/ws", int(proxy.port()));
  auto acct = account::make(svc.BaseURL(), "13900000094", 2);
  auto a = host(svc, acct.devices[0].Token, recvA.path(), false, url);
  auto b = host(svc, acct.devices[1].Token, recv.path(), false, url);
  check(a->WaitStatus(5, seconds(60)) && b->WaitStatus(5, seconds(60)), "online through the slow link");
  const int connected = proxy.accepted();

  struct figures {
    std::string label;
    size_t files = 0;
    int64_t bytes = 0;
    double secs = 0;
    size_t delivered = 0;
  };
  std::vector<figures> all;
  const std::vector<std::tuple<std::string, int, int64_t>> sends = {{"400 files of 16 KiB", 400, 16 << 10},
                                                                   {"one file of 8 MiB", 1, 8 << 20}};
  int set = 0;
  for (const auto& [label, n, size] : sends) {
    const fs::path root = work.path() / base::Sprintf("slow-%d", set);
    fs::create_directories(root);
    base::Bytes content(static_cast<size_t>(size));
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < n; i++) {
      check(!base::RandomFill(content), "random");
      const std::string name = base::Sprintf("s%d-%03d.bin", set, i);
      writeBytes(root / name, content);
      want.emplace_back(name, base::ToHex(base::Sha256Sum(content)));
    }
    const size_t beforeA = a->EventCount(), beforeB = b->EventCount();
    const auto t0 = Clock::now();
    check(a->Do("batch " + root.string(), seconds(300)).ok(), "batch " + root.string());
    figures f{label, size_t(n), int64_t(n) * size};
    f.secs = waitCount(*b, beforeB, tandril::EvRecvFile, size_t(n), label + " received") - steadySecs(t0);
    for (const auto& [name, sha] : want) check(fileSha(recv.path() / name) == sha, name + " differs");
    const auto limit = Clock::now() + seconds(300);
    while ((f.delivered = deliveredResults(*a, beforeA)) < size_t(n) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    all.push_back(f);
    set++;
  }
  const int reconnects = proxy.accepted() - connected;
  a.reset();
  b.reset();

  std::printf("slow link                %.0f KB/s each way through a throttling proxy on 127.0.0.1\n", kSlowRate / 1000);
  for (const auto& f : all) {
    const double target = 1.25 * double(f.bytes) / kSlowRate;
    std::printf("  %-22s %.1f s (target <= %.1f s = 1.25 x bytes / rate), byte-exact\n", f.label.c_str(), f.secs,
                target);
    std::printf("    delivered            %zu of %zu results (target %zu)\n", f.delivered, f.files, f.files);
  }
  std::printf("  reconnects             %d (target 0)\n", reconnects);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2;
  bool filesOnly = false, restartOnly = false, slowOnly = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--files")
      filesOnly = true;
    else if (std::string(argv[i]) == "--restart")
      restartOnly = true;
    else if (std::string(argv[i]) == "--slow")
      slowOnly = true;
    else
      rounds = std::max(1, std::atoi(argv[i]));
  }
  const std::string loadBefore = loadAvg();
  if (restartOnly) {
    relayRestarts();
    std::printf("load average             %s at the start, %s at the end\n", loadBefore.c_str(), loadAvg().c_str());
    return 0;
  }
  auto started = Devservice::Start();
  check(started.ok(), "devservice: " + (started ? std::string() : started.error().Text()));
  Devservice& svc = **started;
  if (filesOnly || slowOnly) {
    if (filesOnly) manyFiles(svc);
    if (slowOnly) slowLink(svc);
    std::printf("load average             %s at the start, %s at the end\n", loadBefore.c_str(), loadAvg().c_str());
    return 0;
  }
  TempDir work, recvA, recvB, recvC;

  const int64_t size = tandril::maxSendFileBytes;
  base::Bytes data(static_cast<size_t>(size));
  check(!base::RandomFill(data), "random");
  const fs::path folder = work.path() / "send";
  fs::create_directories(folder);
  const fs::path src = folder / "big.bin";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  const std::string want = base::ToHex(base::Sha256Sum(data));
  const int64_t total = size + 2 + int64_t(std::string("big.bin").size());
  const size_t frames = tandril::chunkCount(uint64_t(total));

  // The batch file, A to B.
  auto acct = account::make(svc.BaseURL(), "13900000090", 2);
  auto a = host(svc, acct.devices[0].Token, recvA.path(), false);
  auto b = host(svc, acct.devices[1].Token, recvB.path(), false);
  check(a->WaitStatus(5, seconds(30)) && b->WaitStatus(5, seconds(30)), "online");
  double bestE2E = 1e9;
  int64_t sendGrowth = 0, recvPeak = 0;
  std::string phases, cpu;
  for (int r = 0; r < rounds; r++) {
    for (const auto& en : fs::directory_iterator(recvB.path())) fs::remove_all(en.path());
    const size_t before = b->EventCount(), beforeA = a->EventCount();
    const int64_t aBase = procMem(a->Pid(), "VmRSS"), bBase = procMem(b->Pid(), "VmRSS");
    rssSampler sa(a->Pid()), sb(b->Pid());
    const double aCpu = cpuSecs(a->Pid()), bCpu = cpuSecs(b->Pid());
    auto t0 = Clock::now();
    check(a->Do("batch " + folder.string()).ok(), "batch");
    waitFile(*b, before, "big.bin");
    auto t1 = Clock::now();
    const double aUsed = cpuSecs(a->Pid()) - aCpu, bUsed = cpuSecs(b->Pid()) - bCpu;
    const int64_t aMax = sa.stop();
    sb.stop();
    const int64_t bMax = procMem(b->Pid(), "VmHWM");
    if (secs(t1 - t0) < bestE2E) {
      const auto ea = a->Events(), eb = b->Events();
      phases = base::Sprintf(
          "  phases                 digest pass %.3f s, pieces written %.3f s; last piece to saved %.3f s",
          at(ea, beforeA, 4) - at(ea, beforeA, 3), at(ea, beforeA, 5) - at(ea, beforeA, 4),
          at(eb, before, 10) - at(eb, before, 8, true));
      cpu = base::Sprintf("  cpu                    sender %.2f s, receiver %.2f s", aUsed, bUsed);
    }
    bestE2E = std::min(bestE2E, secs(t1 - t0));
    sendGrowth = std::max(sendGrowth, aMax - aBase);
    recvPeak = std::max(recvPeak, bMax - bBase);
    check(fileSha(recvB.path() / "big.bin") == want, "received file differs");
  }

  base::Bytes key(32, 0x5a);
  double bestFloor = 1e9, bestRaw = 1e9;
  auto rawAcct = account::make(svc.BaseURL(), "13900000091", 2);
  for (int r = 0; r < rounds; r++) {
    bestFloor = std::min(bestFloor, floorPath(key, data));
    bestRaw = std::min(bestRaw, rawCopy(svc, rawAcct, frames, tandril::chunkSize + tandril::frameOverhead));
  }

  // The copied-file path: read and sealed here as the engine does it, beside its floor.
  double bestSeal = 1e9, bestSealFloor = 1e9, bestSealed = 1e9;
  {
    auto box = tandril::NewBox(key);
    check(box.ok(), "box");
    auto payload = tandril::EncodeFilePayload("big.bin", data);
    check(payload.ok(), "payload");
    for (int r = 0; r < rounds; r++) {
      bestSealFloor = std::min(bestSealFloor, copiedFloor(key, data, *payload));
      auto t0 = Clock::now();
      auto sealed = tandril::sealCopiedFile(base::Context::Background(), *box, tandril::flagRouted, 1, "big.bin",
                                            src.string(), base::Clock::Real());
      check(!sealed.readErr && sealed.sendable, "read");
      check(sealed.frames.ok() && sealed.frames->size() == frames, "seal");
      // The frames may go once sealed; the work is done once the guard's digest is taken too.
      bestSealed = std::min(bestSealed, since(t0));
      const tandril::Digest guard = sealed.guard.get();
      bestSeal = std::min(bestSeal, since(t0));
      check(*sealed.payload == *payload, "read payload differs");
      check(guard == tandril::contentDigest(tandril::KindFile, *payload), "guard digest differs");
    }
  }

  // The copied file from a fresh host A to B; each round changes the file's first byte, so
  // that no round is a repeat for the loop guards.
  a.reset();
  auto copier = host(svc, acct.devices[0].Token, recvC.path(), true);
  check(copier->WaitStatus(5, seconds(30)), "copier online");
  int64_t copierPeak = 0;
  double bestCopied = 1e9;
  std::string copiedPhases, copiedCpu;
  for (int r = 0; r < rounds; r++) {
    data[0] = uint8_t(r + 1);
    {
      std::fstream f(src, std::ios::binary | std::ios::in | std::ios::out);
      f.write(reinterpret_cast<const char*>(data.data()), 1);
    }
    const std::string wantCopied = base::ToHex(base::Sha256Sum(data));
    for (const auto& en : fs::directory_iterator(recvB.path())) fs::remove_all(en.path());
    const size_t before = b->EventCount(), beforeC = copier->EventCount();
    // Earlier rounds' payloads stay in the recent items: the peak is this round's growth.
    resetPeak(copier->Pid());
    const int64_t cBase = procMem(copier->Pid(), "VmRSS");
    const double cCpu = cpuSecs(copier->Pid()), bCpu = cpuSecs(b->Pid());
    auto t0 = Clock::now();
    check(copier->Do("send-files " + src.string()).ok(), "send-files");
    waitFile(*b, before, "big.bin");
    const double copied = since(t0);
    const double cUsed = cpuSecs(copier->Pid()) - cCpu, bUsed = cpuSecs(b->Pid()) - bCpu;
    // The sender's written report may come after the receiver saved the file.
    size_t seenC = 0;
    check(copier->WaitEvent([&](const json& e) { return seenC++ >= beforeC && e["kind"] == tandril::EvSent; }, seconds(60))
              .has_value(),
          "copied file never reported written");
    copierPeak = std::max(copierPeak, procMem(copier->Pid(), "VmHWM") - cBase);
    if (copied < bestCopied) {
      const auto ec = copier->Events(), eb = b->Events();
      const double started = double(std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count()) / 1e6;
      copiedPhases = base::Sprintf(
          "  phases                 read + seal to queued %.3f s, frames written %.3f s; last piece to saved %.3f s",
          at(ec, beforeC, 3) - started, at(ec, beforeC, 5) - at(ec, beforeC, 3),
          at(eb, before, 10) - at(eb, before, 8, true));
      copiedCpu = base::Sprintf("  cpu                    sender %.2f s, receiver %.2f s", cUsed, bUsed);
    }
    bestCopied = std::min(bestCopied, copied);
    fs::path got;
    for (const auto& en : fs::directory_iterator(recvB.path())) got = en.path();
    check(fileSha(got) == wantCopied, "copied file differs");
  }
  const double frameBytes = double(total) + double(frames) * double(tandril::frameOverhead);

  const double m = mib(double(size));
  std::printf("file                     %.2f MiB, %zu frames, best of %d\n", m, frames, rounds);
  std::printf("crypto floor             %.3f s  %.0f MiB/s  (BLAKE2b each side, AES-GCM seal and open)\n", bestFloor,
              m / bestFloor);
  std::printf("raw WebSocket copy       %.3f s  %.0f MiB/s  (same relay, %zu messages)\n", bestRaw, m / bestRaw,
              frames);
  std::printf("batch file A to B        %.3f s  %.0f MiB/s  byte-exact\n", bestE2E, m / bestE2E);
  std::printf("  vs crypto floor        %.2f x (target <= 1.10)\n", bestE2E / bestFloor);
  std::printf("  vs raw copy            %.2f x\n", bestE2E / bestRaw);
  std::printf("%s\n", phases.c_str());
  std::printf("%s\n", cpu.c_str());
  std::printf("sender growth streaming  %.1f MiB (target <= 16)\n", mib(double(sendGrowth)));
  std::printf("receiver peak            %.1f MiB = payload %+.1f MiB (target <= payload + 16)\n",
              mib(double(recvPeak)), mib(double(recvPeak)) - m);
  std::printf("copied-file floor        %.3f s  %.0f MiB/s  (SHA-256, BLAKE2b-256, AES-GCM seal, one after another)\n",
              bestSealFloor, m / bestSealFloor);
  std::printf("copied file read + seal  %.3f s  %.0f MiB/s  (frames sealed after %.3f s, the guard's digest after)\n",
              bestSeal, m / bestSeal, bestSealed);
  std::printf("  vs copied-file floor   %.2f x (target <= 1.3)\n", bestSeal / bestSealFloor);
  std::printf("copied file A to B       %.3f s  %.0f MiB/s  byte-exact\n", bestCopied, m / bestCopied);
  std::printf("  vs crypto floor        %.2f x (target <= 1.30)\n", bestCopied / bestFloor);
  std::printf("%s\n", copiedPhases.c_str());
  std::printf("%s\n", copiedCpu.c_str());
  std::printf("copied sender peak       %.1f MiB = payload + %.1f MiB; frames %.1f MiB (target <= payload + frames + 4)\n",
              mib(double(copierPeak)), mib(double(copierPeak)) - m, mib(frameBytes));
  std::fflush(stdout);
  copier.reset();
  b.reset();
  manyFiles(svc);
  relayRestarts();
  std::fflush(stdout);
  slowLink(svc);
  std::printf("load average             %s at the start, %s at the end\n", loadBefore.c_str(), loadAvg().c_str());
  return 0;
}

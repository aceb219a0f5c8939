// The connection keeper and writer against a small WebSocket server in the test, which
// records what arrives on the wire and can hold its reads, refuse the upgrade or cut the
// connection.
#include "client/engine/engine_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/task.h"
#include "client/account/entrance.h"
#include "client/media/fileread.h"
#include "client/core/i18n.h"
#include "tests/client/engine/relay_helpers.h"
#include "tests/platform/scoped_env.h"

namespace tandril {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A WebSocket server on 127.0.0.1, one connection at a time.
class wireServer {
 public:
  struct entry {
    enum Kind { Text, Binary, Ping, Close } kind;
    int conn = 0;
    std::string data;
    int code = 0;
  };

  // rcvbuf: a small receive buffer makes a writer of large transfers wait for our reads.
  explicit wireServer(int rcvbuf = 0) : acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    if (rcvbuf) acceptor_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    acceptor_.bind(ep);
    acceptor_.listen();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~wireServer() {
    stopping_ = true;
    release();
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard<std::mutex> l(m_);
      if (sock_) sock_->shutdown(tcp::socket::shutdown_both, ec);
    }
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

  // Reads n more messages, then nothing (no messages, no pongs) until release.
  void holdAfter(int n) {
    std::lock_guard<std::mutex> l(m_);
    holdAt_ = reads_ + n;
  }
  void release() {
    std::lock_guard<std::mutex> l(m_);
    holdAt_ = -1;
    cv_.notify_all();
  }
  std::atomic<int> refuseStatus{0};  // answer the upgrade with this HTTP status
  std::atomic<int> cutAfter{-1};     // close the connection after reading this many messages

  std::vector<entry> entries() {
    std::lock_guard<std::mutex> l(m_);
    return entries_;
  }
  std::vector<entry> ofConn(int conn) {
    std::vector<entry> out;
    for (auto& e : entries())
      if (e.conn == conn) out.push_back(e);
    return out;
  }
  int connections() {
    std::lock_guard<std::mutex> l(m_);
    return conns_;
  }
  std::vector<http::request<http::string_body>> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  bool waitFor(const std::function<bool()>& pred, base::Duration limit = seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return pred();
  }

 private:
  void record(entry e) {
    std::lock_guard<std::mutex> l(m_);
    entries_.push_back(std::move(e));
  }

  void acceptLoop() {
    while (!stopping_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      serve(std::move(s));
    }
  }

  void serve(tcp::socket s) {
    int conn;
    {
      std::lock_guard<std::mutex> l(m_);
      conn = ++conns_;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(s, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> l(m_);
      requests_.push_back(req);
    }
    if (int st = refuseStatus.load()) {
      http::response<http::string_body> res{http::status(st), req.version()};
      res.body() = "no";
      res.prepare_payload();
      http::write(s, res, ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> l(m_);
      sock_ = &ws.next_layer();
    }
    ws.control_callback([&](websocket::frame_type k, beast::string_view) {
      if (k == websocket::frame_type::ping) record({entry::Ping, conn, "", 0});
    });
    {
      std::lock_guard<std::mutex> l(m_);
      reads_ = 0;
    }
    int read = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return holdAt_ < 0 || reads_ < holdAt_ || stopping_; });
      }
      if (cutAfter.load() >= 0 && read >= cutAfter.load()) {
        cutAfter = -1;
        ws.next_layer().close(ec);
        break;
      }
      beast::flat_buffer mb;
      ws.read(mb, ec);
      if (ec) {
        if (ec == websocket::error::closed) record({entry::Close, conn, "", int(ws.reason().code)});
        break;
      }
      read++;
      record({ws.got_text() ? entry::Text : entry::Binary, conn, beast::buffers_to_string(mb.data()), 0});
      {
        std::lock_guard<std::mutex> l(m_);
        reads_++;
      }
    }
    std::lock_guard<std::mutex> l(m_);
    sock_ = nullptr;
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::condition_variable cv_;
  int holdAt_ = -1;  // hold once reads_ reaches it
  int reads_ = 0;    // messages read on the current connection
  tcp::socket* sock_ = nullptr;
  int conns_ = 0;
  std::vector<entry> entries_;
  std::vector<http::request<http::string_body>> requests_;
};

Config relayConfig(const std::string& url) {
  Config c = DefaultConfig();
  c.Token = "secret-token";
  c.Phone = "13812345678";
  c.E2EKey = std::string(64, 'a');
  c.ServerURL = url;
  return c;
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The fixed start of a message's text, before its first argument.
std::string lead(const char* key) {
  std::string t = T(key);
  return t.substr(0, t.find('%'));
}

class Relay : public ::testing::Test {
 protected:
  Relay() : e(NewEngine(clock)) { installRelay(*e); }
  ~Relay() override { stop(); }

  void start(const Config& cfg) {
    ASSERT_FALSE(e->Start(cfg));
    ASSERT_TRUE(srv->waitFor([&] { return e->runFields().ctx.has_value(); }));
  }
  // Stop waits for the close handshake, whose limit runs on the fake clock.
  void stop() {
    std::atomic<bool> done{false};
    std::thread t([&] {
      e->Stop();
      done = true;
    });
    // A relay that answers the close message ends the wait before its limit.
    for (int i = 0; i < 2000 && !done; i++) std::this_thread::sleep_for(milliseconds(1));
    clock.AdvanceUntil([&] { return done.load(); }, milliseconds(100), seconds(30));
    t.join();
  }
  // Events until pred matches one (which is returned); nullopt after a minute without one.
  std::optional<Event> waitEvent(const std::function<bool(const Event&)>& pred) {
    for (;;) {
      auto ev = e->Events.PopFor(seconds(60));
      if (!ev) return std::nullopt;
      seen.push_back(*ev);
      if (pred(*ev)) return ev;
    }
  }
  std::optional<Event> waitLog(const std::string& prefix) {
    return waitEvent([&](const Event& ev) { return ev.Text.rfind(prefix, 0) == 0; });
  }
  // Once a control message got through, the writer's loop and its ping ticker run.
  void writerRunning() {
    size_t before = srv->entries().size();
    e->runFields().ctrl->TryPush(base::Bytes{'{', '}'});
    ASSERT_TRUE(srv->waitFor([&] { return srv->entries().size() > before; }));
  }
  bool advanceFor(const std::function<bool()>& pred, base::Duration maxFake) {
    return testing::advanceFor(clock, pred, maxFake);
  }
  bool waitStatus(Status want) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), seconds(10));
    for (;;) {
      auto s = e->Status.Pop(ctx);
      if (!s) return false;
      if (*s == want) return true;
    }
  }
  // A "peers" notice from the relay with these devices online.
  void announce(const DeviceIDs& online) {
    std::string m = R"({"t":"peers","n":)" + std::to_string(online.size() + 1) + R"(,"online":[)";
    for (size_t i = 0; i < online.size(); i++) m += (i ? "," : "") + std::to_string(online[i]);
    m += "]}";
    e->handleControl(base::AsBytes(m));
  }
  std::shared_ptr<transfer> frames(uint64_t id, size_t size, std::optional<DeviceIDs> targets = std::nullopt) {
    return testing::imageTransferOf(*e->runFields().box, id, size, 7, 0, std::move(targets));
  }

  testing::timerCountingClock clock;
  std::unique_ptr<wireServer> srv = std::make_unique<wireServer>();
  std::shared_ptr<Engine> e;
  std::vector<Event> seen;
};

TEST_F(Relay, DialsWithTokenAndUserAgentAndShowsTheMaskedPhone) {
  Config cfg = relayConfig(srv->url() + "?region=x");
  start(cfg);
  ASSERT_TRUE(waitStatus(StatusWaiting));
  auto line = waitLog(Tf("engine.connected.acct", cfg.ServerURL, "138****5678"));
  ASSERT_TRUE(line) << (seen.empty() ? "" : seen.back().Text);
  EXPECT_EQ(line->Text.find("secret-token"), std::string::npos);
  EXPECT_TRUE(e->online.load());
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string target(reqs[0].target());
  EXPECT_NE(target.find("region=x"), std::string::npos) << target;
  EXPECT_NE(target.find("token=secret-token"), std::string::npos) << target;
  EXPECT_EQ(target.find("room="), std::string::npos) << target;
  EXPECT_EQ(std::string(reqs[0][http::field::user_agent]), "tandril-client/4.3.3");
  EXPECT_EQ(reqs[0].count(http::field::sec_websocket_extensions), 0u);  // no compression

  stop();
  auto close = srv->ofConn(1);
  ASSERT_TRUE(srv->waitFor([&] {
    close = srv->ofConn(1);
    return !close.empty() && close.back().kind == wireServer::entry::Close;
  }));
  EXPECT_EQ(close.back().code, 1000);
  EXPECT_TRUE(waitLog(T("engine.stopped")));
  EXPECT_FALSE(e->online.load());
}

// The activity line names the connection by a random tag, never by any part of the room,
// which comes from the code.
TEST_F(Relay, PairingCodeJoinsItsRoom) {
  const std::string room = "abcdef0123456789";
  e->seams.derive = [room](const std::string&) -> base::Result<DerivedKeys> {
    return DerivedKeys{room, base::Bytes(32, 1)};
  };
  Config cfg = DefaultConfig();
  cfg.Code = "123456";
  cfg.ServerURL = srv->url();
  start(cfg);
  const std::string shape = Tf("engine.connected", cfg.ServerURL, "\x01");
  const size_t at = shape.find('\x01');
  auto line = waitLog(shape.substr(0, at));
  ASSERT_TRUE(line);
  const std::string tag = line->Text.substr(at, 8);
  EXPECT_EQ(line->Text, Tf("engine.connected", cfg.ServerURL, tag));
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
  for (size_t i = 0; i + 6 <= room.size(); i++)
    EXPECT_EQ(tag.find(room.substr(i, 6)), std::string::npos) << tag << " holds part of the room";
  std::string target(srv->requests().at(0).target());
  EXPECT_NE(target.find("room=abcdef0123456789"), std::string::npos) << target;
  EXPECT_EQ(target.find("token="), std::string::npos) << target;
}

// A copied file's row follows its frames as they are written; an image reports no progress.
TEST_F(Relay, WriterReportsACopiedFilesProgressFrameByFrame) {
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  auto run = e->runFields();
  auto file = frames(0x51, 150000, DeviceIDs{7});
  file->kind = KindFile;
  file->name = "report.pdf";
  ASSERT_EQ(file->frames.size(), 3u);
  ASSERT_EQ(run.outbound->Push(file), base::PushStatus::Ok);
  ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSent && ev.ID == 0x51; }));
  ASSERT_EQ(run.outbound->Push(frames(0x52, 150000)), base::PushStatus::Ok);
  ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSent && ev.ID == 0x52; }));
  std::vector<std::pair<int, int64_t>> progress;
  for (const auto& ev : seen) {
    if (ev.Kind != EvSendProgress) continue;
    EXPECT_EQ(ev.ID, 0x51u);
    EXPECT_EQ(ev.ItemKind, KindFile);
    EXPECT_FALSE(ev.Batch);
    EXPECT_EQ(ev.Text, "report.pdf");
    progress.emplace_back(ev.Percent, ev.Bytes);
  }
  EXPECT_EQ(progress, (std::vector<std::pair<int, int64_t>>{{33, 50000}, {66, 100000}, {100, 150000}}));
}

TEST_F(Relay, WriterSendsControlMessagesAndRoutedTransfers) {
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  auto run = e->runFields();
  run.ctrl->TryPush(base::Bytes{'{', '}'});
  auto t = frames(0x1122, 150000, DeviceIDs{7, 8});
  ASSERT_EQ(run.outbound->Push(t), base::PushStatus::Ok);
  auto sent = waitEvent([](const Event& ev) { return ev.Kind == EvSent; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ID, 0x1122u);
  EXPECT_EQ(sent->Targets, (DeviceIDs{7, 8}));
  EXPECT_EQ(sent->Bytes, 150000);
  ASSERT_TRUE(srv->waitFor([&] { return srv->entries().size() >= 6; }));
  auto got = srv->entries();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].kind, wireServer::entry::Text);
  EXPECT_EQ(got[0].data, "{}");
  EXPECT_EQ(got[1].kind, wireServer::entry::Text);
  EXPECT_EQ(got[1].data, R"({"t":"route","to":[7,8],"x":"0000000000001122"})");
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[2 + i].kind, wireServer::entry::Binary);
    EXPECT_EQ(got[2 + i].data, text(t->frames[i])) << i;
  }
  EXPECT_EQ(got[5].kind, wireServer::entry::Ping);  // the relay's answer confirms the frames
  EXPECT_EQ(e->delivery.openTracks(), 1u);  // waits for the relay's answer
}

// A transfer that waits before its last frame: the frames before it go, the last only
// once the wait ends.
TEST_F(Relay, TheLastFrameWaitsForItsTransfersWord) {
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  auto t = frames(0x55, 4 * 65536 + 10);
  auto go = std::make_shared<base::Chan<bool>>(1);
  t->beforeLast = [go] { go->Pop(); };
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  const auto binary = [&] {
    size_t n = 0;
    for (const auto& en : srv->entries()) n += en.kind == wireServer::entry::Binary;
    return n;
  };
  const size_t n = t->frames.size();
  ASSERT_TRUE(srv->waitFor([&] { return binary() == n - 1; }));
  EXPECT_EQ(binary(), n - 1);
  go->Close();
  ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSent; }));
  ASSERT_TRUE(srv->waitFor([&] { return binary() == n; }));
  std::vector<std::string> got;
  for (const auto& en : srv->entries())
    if (en.kind == wireServer::entry::Binary) got.push_back(en.data);
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; i++) EXPECT_EQ(got[i], text(t->frames[i])) << i;
}

TEST_F(Relay, PingsKeepComingDuringALongTransfer) {
  srv = std::make_unique<wireServer>(4096);
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  srv->holdAfter(1);
  auto t = frames(0x33, 80 * 65536);  // more than the socket buffers can hold
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  // The first frame is read: the writer is in the middle of the transfer.
  ASSERT_TRUE(srv->waitFor([&] { return !srv->entries().empty(); }));
  clock.Advance(kPingEvery);
  srv->release();
  ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSent; }));
  ASSERT_TRUE(srv->waitFor([&] { return srv->entries().size() >= t->frames.size() + 1; }, seconds(60)));
  auto got = srv->entries();
  size_t ping = got.size(), last = 0;
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].kind == wireServer::entry::Ping && ping == got.size()) ping = i;
    if (got[i].kind == wireServer::entry::Binary) last = i;
  }
  ASSERT_LT(ping, got.size()) << "no ping";
  EXPECT_LT(ping, last) << "the ping waited for the whole transfer";
}

TEST_F(Relay, BrokenTransferGoesFirstAndWholeOnTheNextConnection) {
  srv = std::make_unique<wireServer>(4096);
  srv->cutAfter = 2;
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  auto t = frames(0x44, 80 * 65536);  // still being written when the server cuts
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  auto dropped = waitLog(lead("engine.dropped"));
  ASSERT_TRUE(dropped);
  EXPECT_NE(dropped->Text.find("1s"), std::string::npos) << dropped->Text;
  for (const auto& ev : seen) EXPECT_NE(ev.Kind, EvSent);
  ASSERT_TRUE(advanceFor([&] { return srv->connections() == 2; }, seconds(2)));
  ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSent; }));
  ASSERT_TRUE(srv->waitFor([&] { return srv->ofConn(2).size() >= t->frames.size(); }, seconds(60)));
  auto second = srv->ofConn(2);
  std::vector<std::string> binary;
  for (auto& en : second)
    if (en.kind == wireServer::entry::Binary) binary.push_back(en.data);
  ASSERT_EQ(binary.size(), t->frames.size());
  for (size_t i = 0; i < binary.size(); i++) EXPECT_EQ(binary[i], text(t->frames[i])) << i;
}

TEST_F(Relay, StreamedFilesGoThroughTheStreamSeam) {
  std::atomic<int> remembered{0};
  e->seams.rememberSent = [&](Engine&, const transfer& t) {
    EXPECT_EQ(t.path, "/data/a/b.txt");
    remembered++;
  };
  std::atomic<bool> failFile{true};
  e->seams.sendStream = [&](Engine&, const RunArgs&, const transfer& t,
                            const std::function<base::Error(std::span<const uint8_t>)>& writeFrame) {
    if (failFile) return streamResult{base::Error("disk went away"), true};
    for (std::string f : {"frame-1", "frame-2"})
      if (base::Error err = writeFrame(base::AsBytes(f + t.name))) return streamResult{err, false};
    return streamResult{};
  };
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  auto file = std::make_shared<transfer>();
  file->id = 0x77;
  file->kind = KindFile;
  file->flags = flagBatch | flagRouted;
  file->bytes = 12;
  file->name = "a/b.txt";
  file->path = "/data/a/b.txt";
  file->targets = DeviceIDs{4};

  // A file that cannot be read fails for good; the connection stays.
  ASSERT_EQ(e->runFields().outbound->Push(file), base::PushStatus::Ok);
  auto startEv = waitEvent([](const Event& ev) { return ev.Kind == EvSendStart; });
  ASSERT_TRUE(startEv);
  EXPECT_EQ(std::tuple(startEv->ID, startEv->ItemKind, startEv->Batch, startEv->Bytes, startEv->Text),
            std::tuple(uint64_t(0x77), KindFile, true, int64_t(12), std::string("a/b.txt")));
  EXPECT_EQ(startEv->Targets, DeviceIDs{4});
  auto failed = waitEvent([](const Event& ev) { return ev.Kind == EvSendFailed; });
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->Batch);
  auto warned = waitEvent([](const Event& ev) { return ev.Kind == EvWarn; });
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->Text, fileReadFailMsg("a/b.txt", base::Error("disk went away")));
  EXPECT_EQ(e->delivery.openTracks(), 0u);
  EXPECT_EQ(remembered.load(), 0);

  // Read fine: its route message, then its frames, on the same connection.
  failFile = false;
  ASSERT_EQ(e->runFields().outbound->Push(file), base::PushStatus::Ok);
  auto sent = waitEvent([](const Event& ev) { return ev.Kind == EvSent; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::tuple(sent->ItemKind, sent->Batch, sent->Bytes), std::tuple(KindFile, true, int64_t(12)));
  EXPECT_TRUE(srv->waitFor([&] { return remembered.load() == 1; }));  // right after the report
  EXPECT_EQ(e->delivery.openTracks(), 1u);
  ASSERT_TRUE(srv->waitFor([&] { return srv->entries().size() >= 5; }));
  auto got = srv->entries();
  std::vector<std::string> data;
  for (auto& en : got) data.push_back(en.kind == wireServer::entry::Ping ? "(ping)" : en.data);
  EXPECT_EQ(data, (std::vector<std::string>{R"({"t":"route","to":[4],"x":"0000000000000077"})",
                                            R"({"t":"route","to":[4],"x":"0000000000000077"})",
                                            "frame-1a/b.txt", "frame-2a/b.txt", "(ping)"}))
      << "the failed file sent its route message only";
  EXPECT_EQ(srv->connections(), 1);
}

// Every frame of a streamed file is in the socket's buffers, but the relay has not read
// them when the connection drops: the file goes again from its first frame, same id.
TEST_F(Relay, AFileWrittenButNotReadBeforeADropIsSentAgainWhole) {
  std::atomic<int> attempts{0};
  std::atomic<bool> written{false};
  e->seams.sendStream = [&](Engine&, const RunArgs&, const transfer& t,
                            const std::function<base::Error(std::span<const uint8_t>)>& writeFrame) {
    attempts++;
    for (std::string f : {"frame-1", "frame-2", "frame-3"})
      if (base::Error err = writeFrame(base::AsBytes(f + t.name))) return streamResult{err, false};
    written = true;
    return streamResult{};
  };
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  srv->holdAfter(2);  // the route message and the first frame
  auto file = std::make_shared<transfer>();
  file->id = 0x78;
  file->kind = KindFile;
  file->flags = flagBatch | flagRouted;
  file->bytes = 3;
  file->name = "c.txt";
  file->path = "/data/c.txt";
  file->targets = DeviceIDs{4};
  ASSERT_EQ(e->runFields().outbound->Push(file), base::PushStatus::Ok);
  ASSERT_TRUE(srv->waitFor([&] { return written.load(); }));
  srv->cutAfter = 0;
  srv->release();
  ASSERT_TRUE(waitLog(lead("engine.dropped")));
  for (const auto& ev : seen) EXPECT_NE(ev.Kind, EvSent) << "reported sent before the relay read it";

  ASSERT_TRUE(advanceFor([&] { return srv->connections() == 2; }, seconds(2)));
  writerRunning();
  announce({4});
  auto sent = waitEvent([](const Event& ev) { return ev.Kind == EvSent; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ID, 0x78u);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const Event& ev) { return ev.Kind == EvSendStart && ev.ID == 0x78; }),
            2);
  std::vector<std::string> second;
  for (auto& en : srv->ofConn(2))
    if (en.kind == wireServer::entry::Binary) second.push_back(en.data);
  EXPECT_EQ(second, (std::vector<std::string>{"frame-1c.txt", "frame-2c.txt", "frame-3c.txt"}));
}

// The writer goes on to the next transfers while the relay's answers are out, and reports
// each as sent only once its answer came. The relay reads three messages and then nothing:
// the pings after the first two transfers are answered, those after the others are not,
// and when the connection drops every unanswered transfer goes again, in order, before
// anything queued later.
TEST_F(Relay, TransfersGoOnWithoutWaitingAndTheUnansweredOnesGoAgainInOrder) {
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  writerRunning();
  srv->holdAfter(3);
  std::vector<std::shared_ptr<transfer>> ts;
  for (uint64_t id = 0x61; id <= 0x66; id++) ts.push_back(frames(id, 100 + id));  // one frame each
  // All six are taken while the relay reads no more than the first three. Each of those
  // three is read before the next is queued, so that each has a ping of its own behind it.
  auto binaries = [&] {
    size_t n = 0;
    for (auto& en : srv->ofConn(1)) n += en.kind == wireServer::entry::Binary;
    return n;
  };
  for (size_t i = 0; i < ts.size(); i++) {
    ASSERT_EQ(e->runFields().outbound->PushFor(ts[i], seconds(10)), base::PushStatus::Ok) << ts[i]->id;
    if (i < 3) ASSERT_TRUE(srv->waitFor([&] { return binaries() == i + 1; })) << ts[i]->id;
  }
  ASSERT_TRUE(srv->waitFor([&] { return e->runFields().outbound->Size() == 0; }));
  std::set<uint64_t> sentBefore;
  ASSERT_TRUE(srv->waitFor([&] {
    while (auto ev = e->Events.TryPop()) {
      seen.push_back(*ev);
      if (ev->Kind == EvSent) sentBefore.insert(ev->ID);
    }
    return sentBefore.size() == 2;
  })) << "the answered transfers are reported";
  std::this_thread::sleep_for(milliseconds(50));
  while (auto ev = e->Events.TryPop()) {
    seen.push_back(*ev);
    if (ev->Kind == EvSent) sentBefore.insert(ev->ID);
  }
  EXPECT_EQ(sentBefore, (std::set<uint64_t>{0x61, 0x62})) << "only transfers whose answer came count as sent";

  srv->cutAfter = 0;
  srv->release();
  ASSERT_TRUE(waitLog(lead("engine.dropped")));
  auto later = frames(0x67, 50);
  ASSERT_EQ(e->runFields().outbound->Push(later), base::PushStatus::Ok);
  ASSERT_TRUE(advanceFor([&] { return srv->connections() == 2; }, seconds(2)));
  for (uint64_t id = 0x63; id <= 0x67; id++)
    ASSERT_TRUE(waitEvent([id](const Event& ev) { return ev.Kind == EvSent && ev.ID == id; })) << id;
  std::vector<std::string> first, second;
  for (auto& en : srv->ofConn(1))
    if (en.kind == wireServer::entry::Binary) first.push_back(en.data);
  for (auto& en : srv->ofConn(2))
    if (en.kind == wireServer::entry::Binary) second.push_back(en.data);
  EXPECT_EQ(first, (std::vector<std::string>{text(ts[0]->frames[0]), text(ts[1]->frames[0]), text(ts[2]->frames[0])}));
  std::vector<std::string> want;
  for (size_t i = 2; i < ts.size(); i++) want.push_back(text(ts[i]->frames[0]));
  want.push_back(text(later->frames[0]));
  EXPECT_EQ(second, want) << "the unanswered ones again, in order, then the new one";
  std::map<uint64_t, int> sent;
  for (const auto& ev : seen)
    if (ev.Kind == EvSent) sent[ev.ID]++;
  for (uint64_t id = 0x61; id <= 0x67; id++) EXPECT_EQ(sent[id], 1) << id;
}

// The relay read a routed transfer (its ping was answered) but no receipt came when the
// connection drops: the relay may have held it for its target. The next connection sends
// it again under its own id, once the target is announced online, or after
// kTargetsBackWait without that; a transfer whose receipt came is not sent again.
TEST_F(Relay, ARoutedTransferWithoutItsReceiptGoesAgainOnceItsTargetIsBack) {
  e->seams.rememberSent = [](Engine& eng, const transfer& t) { eng.rememberSend(t); };
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  writerRunning();
  auto answered = frames(0x81, 300, DeviceIDs{4});
  auto unanswered = frames(0x82, 200, DeviceIDs{4});
  for (auto& t : {answered, unanswered}) {
    ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
    ASSERT_TRUE(waitEvent([&](const Event& ev) { return ev.Kind == EvSent && ev.ID == t->id; }));
    e->handleControl(base::AsBytes(R"({"t":"routed","x":")" + xferHex(t->id) + R"(","sent":[4],"offline":[]})"));
  }
  e->handleControl(base::AsBytes(R"({"t":"ack","x":")" + xferHex(0x81) + R"(","from":4,"ok":true})"));
  ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSendResult && ev.ID == 0x81; }));

  auto idsOn = [&](int conn) {
    std::vector<uint64_t> ids;
    for (auto& en : srv->ofConn(conn))
      if (en.kind == wireServer::entry::Binary) ids.push_back(readU64(reinterpret_cast<const uint8_t*>(en.data.data()) + 3));
    return ids;
  };
  struct Case {
    const char* what;
    std::function<void()> bringBack;
  } cases[] = {
      {"the target announced", [&] { announce({4}); }},
      {"no announcement within the wait", [&] { clock.Advance(kTargetsBackWait); }},
  };
  int conn = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    srv->cutAfter = 0;
    e->runFields().ctrl->TryPush(base::Bytes{'{', '}'});
    ASSERT_TRUE(waitLog(lead("engine.dropped")));
    conn++;
    ASSERT_TRUE(advanceFor([&] { return srv->connections() == conn; }, seconds(5)));
    writerRunning();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(idsOn(conn).empty()) << "held until its target is back";
    c.bringBack();
    ASSERT_TRUE(srv->waitFor([&] { return !idsOn(conn).empty(); }));
    ASSERT_TRUE(waitEvent([](const Event& ev) { return ev.Kind == EvSent && ev.ID == 0x82; }));
    EXPECT_EQ(idsOn(conn), std::vector<uint64_t>{0x82});
    EXPECT_EQ(e->delivery.openTracks(), 1u);
    e->handleControl(base::AsBytes(R"({"t":"routed","x":")" + xferHex(0x82) + R"(","sent":[4],"offline":[]})"));
  }
  e->handleControl(base::AsBytes(R"({"t":"ack","x":")" + xferHex(0x82) + R"(","from":4,"ok":true})"));
  auto result = waitEvent([](const Event& ev) { return ev.Kind == EvSendResult && ev.ID == 0x82; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Result->Results, (std::vector<DeviceResult>{{4, StateDelivered, ""}}));
}

// Unanswered transfers are bounded: the writer takes no new transfer while
// kUnconfirmedItems wait for their answers, and goes on once they come.
TEST_F(Relay, TheWriterStopsTakingTransfersWhileTheWindowIsFull) {
  std::atomic<int> streamed{0};
  e->seams.sendStream = [&](Engine&, const RunArgs&, const transfer& t,
                            const std::function<base::Error(std::span<const uint8_t>)>& writeFrame) {
    streamed++;
    return streamResult{writeFrame(base::AsBytes("f" + t.name)), false};
  };
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  writerRunning();
  srv->holdAfter(0);
  const size_t n = kUnconfirmedItems + 3;
  std::thread pusher([&] {
    for (size_t i = 0; i < n; i++) {
      auto t = std::make_shared<transfer>();
      t->id = 0x1000 + i;
      t->kind = KindFile;
      t->flags = flagBatch;
      t->bytes = 1;
      t->name = std::to_string(i);
      t->path = "/data/" + t->name;
      if (e->runFields().outbound->PushFor(t, seconds(20)) != base::PushStatus::Ok) return;
    }
  });
  struct joinFirst {
    std::thread& t;
    ~joinFirst() {
      if (t.joinable()) t.join();
    }
  } joined{pusher};
  ASSERT_TRUE(srv->waitFor([&] { return streamed.load() == int(kUnconfirmedItems); }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(streamed.load(), int(kUnconfirmedItems)) << "took a transfer with the window full";
  EXPECT_EQ(e->runFields().outbound->Size(), 2u);
  srv->release();
  pusher.join();
  size_t sent = 0;
  uint64_t lastID = 0;
  ASSERT_TRUE(waitEvent([&](const Event& ev) {
    if (ev.Kind != EvSent) return false;
    EXPECT_GT(ev.ID, lastID) << "reported out of order";
    lastID = ev.ID;
    return ++sent == n;
  }));
  EXPECT_EQ(streamed.load(), int(n));
}

TEST_F(Relay, StopEndsAStuckWrite) {
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  srv->holdAfter(1);
  auto t = frames(0x55, 80 * 65536);
  ASSERT_EQ(e->runFields().outbound->Push(t), base::PushStatus::Ok);
  ASSERT_TRUE(srv->waitFor([&] { return !srv->entries().empty(); }));  // the writer is stuck now
  auto before = clock.Now();
  stop();
  EXPECT_LT(clock.Since(before), kWriteDeadline);  // the close wait ended it, not the write deadline
  for (const auto& ev : seen) EXPECT_NE(ev.Kind, EvSent);
  EXPECT_TRUE(waitLog(T("engine.stopped")));
}

TEST_F(Relay, RefusedLoginEndsTheKeeper) {
  srv->refuseStatus = 401;
  start(relayConfig(srv->url()));
  auto lost = waitEvent([](const Event& ev) { return ev.Kind == EvAuthLost; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Text, T("engine.authlost"));
  ASSERT_TRUE(waitStatus(StatusOff));
  clock.Advance(seconds(120));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(srv->requests().size(), 1u);
  EXPECT_TRUE(e->Running());
}

TEST_F(Relay, OtherRefusalsAndBadAddressesAreDialFailures) {
  srv->refuseStatus = 403;
  start(relayConfig(srv->url()));
  auto line = waitLog(lead("engine.dialfailed"));
  ASSERT_TRUE(line);
  EXPECT_NE(line->Text.find("(HTTP 403)"), std::string::npos) << line->Text;
  EXPECT_NE(line->Text.find("1s"), std::string::npos) << line->Text;
  EXPECT_EQ(line->Text.find("secret-token"), std::string::npos) << line->Text;
  stop();

  auto bad = dial(base::Context(), "ws://[::1", "", "tok", clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind(Tf("engine.badurl", base::Error("")), 0), 0u) << bad.error().Text();
  auto unauthorized = [&] {
    srv->refuseStatus = 401;
    return dial(base::Context(), srv->url(), "", "tok", clock);
  }();
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(unauthorized.error().Is(errUnauthorized));
  EXPECT_EQ(unauthorized.error().Text(), "unauthorized (HTTP 401)");
}

TEST_F(Relay, ReadDeadlineRenewedOnlyByPongs) {
  start(relayConfig(srv->url()));
  ASSERT_TRUE(waitStatus(StatusWaiting));
  writerRunning();
  // Pongs come back: the connection outlives many read deadlines.
  for (int i = 0; i < 6; i++) {
    size_t pings = 0;
    clock.Advance(kPingEvery);
    ASSERT_TRUE(srv->waitFor([&] {
      pings = 0;
      for (auto& en : srv->entries()) pings += en.kind == wireServer::entry::Ping;
      return pings >= size_t(i + 1);
    }));
    std::this_thread::sleep_for(milliseconds(20));  // the pong travels back
  }
  EXPECT_EQ(srv->connections(), 1);
  // The server stops reading after one more message: no pongs, the read deadline passes,
  // and the keeper reconnects.
  srv->holdAfter(1);
  e->runFields().ctrl->TryPush(base::Bytes{'{', '}'});
  ASSERT_TRUE(srv->waitFor([&] { return srv->entries().back().kind == wireServer::entry::Text; }));
  // The first ping without its pong has the read deadline for its answer from when the
  // socket took it (it may wait behind frames on a slow link).
  clock.Advance(kPingEvery);
  std::optional<Event> dropped;
  ASSERT_TRUE(advanceFor(
      [&] {
        while (!dropped) {
          auto ev = e->Events.TryPop();
          if (!ev) break;
          seen.push_back(*ev);
          if (ev->Text.rfind(lead("engine.dropped"), 0) == 0) dropped = ev;
        }
        return dropped.has_value();
      },
      kReadDeadline + seconds(10)));
  // It lived longer than 60 s: redialled after 1 s.
  EXPECT_NE(dropped->Text.find(base::Sprintf("%v", seconds(1)) + "…"), std::string::npos) << dropped->Text;
  srv->release();
  ASSERT_TRUE(advanceFor([&] { return srv->connections() == 2; }, seconds(2)));
}

// The end of a drop line, "reconnecting in <wait>…", in the current language.
std::string droppedTail(base::Duration wait) {
  const std::string line = Tf("engine.dropped", base::Error("\x01"), wait);
  return line.substr(line.find('\x01') + 1);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A connection that lived less than 60 s is redialled after the current back-off, which
// then doubles; one that lived 60 s or longer after 1 s, and the back-off goes on from there.
TEST_F(Relay, DropBeforeAMinuteRedialsAfterTheBackOffAndDoublesIt) {
  struct Row {
    base::Duration lived;  // fake time the connection is up before the relay cuts it
    base::Duration wait;   // the redial wait that follows
  };
  const Row rows[] = {
      {seconds(0), seconds(1)},   // the back-off starts at 1 s
      {seconds(59), seconds(2)},  // short of a minute: the back-off, doubled by the last drop
      {seconds(0), seconds(4)},
      {seconds(60), seconds(1)},  // a minute: 1 s, whatever the back-off was
      {seconds(0), seconds(2)},   // the back-off goes on from those 1 s
  };
  // The keeper's wait is the only timer of these lengths while it runs.
  std::map<base::Duration, size_t> armed;
  for (const Row& r : rows) armed.emplace(r.wait, clock.armed(r.wait));
  const Config cfg = relayConfig(srv->url());
  const std::string connected = Tf("engine.connected.acct", cfg.ServerURL, "138****5678");
  srv->cutAfter = 1;  // the relay cuts the connection once it has read one message
  start(cfg);
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    const int conn = int(i) + 1;
    SCOPED_TRACE("connection " + std::to_string(conn));
    ASSERT_TRUE(waitLog(connected));
    ASSERT_EQ(srv->connections(), conn);
    clock.Advance(r.lived);
    e->runFields().ctrl->TryPush(base::Bytes{'{', '}'});  // read, then the relay cuts
    auto dropped = waitLog(lead("engine.dropped"));
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(endsWith(dropped->Text, droppedTail(r.wait))) << dropped->Text;
    if (i + 1 < std::size(rows)) srv->cutAfter = 1;  // the redial is cut in its turn

    // The wait runs from the drop: no dial a moment before it ends, one when it ends.
    ASSERT_TRUE(clock.waitArmed(r.wait, ++armed[r.wait])) << "no wait of " << base::Sprintf("%v", r.wait);
    clock.Advance(r.wait - milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(srv->connections(), conn) << "redialled before the wait ended";
    clock.Advance(milliseconds(1));
    ASSERT_TRUE(srv->waitFor([&] { return srv->connections() == conn + 1; }));
  }
  EXPECT_TRUE(waitLog(connected));
}

// After a drop the keeper counts one failure already: the first redial that fails is the
// second failure in a row, so it shows retrying and warns, without the first failure's
// line; it waits the back-off that the drop doubled, and the back-off goes on doubling.
TEST_F(Relay, FirstFailedRedialAfterADropShowsRetryingWithoutTheFirstFailureLine) {
  const std::vector<base::Duration> waits = {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)};
  std::map<base::Duration, size_t> armed;
  for (auto w : waits) armed.emplace(w, clock.armed(w));
  const Config cfg = relayConfig(srv->url());
  const std::string connected = Tf("engine.connected.acct", cfg.ServerURL, "138****5678");
  srv->cutAfter = 1;
  start(cfg);
  ASSERT_TRUE(waitLog(connected));
  srv->refuseStatus = 403;  // from now on every dial fails
  e->runFields().ctrl->TryPush(base::Bytes{'{', '}'});
  auto dropped = waitLog(lead("engine.dropped"));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(endsWith(dropped->Text, droppedTail(seconds(1)))) << dropped->Text;

  // The first failed redial: the second failure in a row.
  ASSERT_TRUE(clock.waitArmed(seconds(1), ++armed[seconds(1)]));
  clock.Advance(seconds(1));
  auto warned = waitEvent([](const Event& ev) {
    return ev.Kind == EvWarn || ev.Text.rfind(lead("engine.dialfailed"), 0) == 0;
  });
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->Kind, EvWarn) << warned->Text;
  EXPECT_EQ(warned->Text, T("engine.cantreach"));
  EXPECT_EQ(warned->Key, "engine.cantreach") << "its key, for a notice drawn again later";
  EXPECT_TRUE(waitStatus(StatusRetrying));
  EXPECT_EQ(srv->requests().size(), 2u);

  // Each failed redial waits the back-off, then doubles it: 2, 4, 8 s; the fourth failed
  // redial is the fifth failure in a row.
  for (size_t i = 1; i <= 3; i++) {
    SCOPED_TRACE("failed redial " + std::to_string(i + 1));
    ASSERT_TRUE(clock.waitArmed(waits[i], ++armed[waits[i]])) << "no wait of " << base::Sprintf("%v", waits[i]);
    clock.Advance(waits[i]);
    ASSERT_TRUE(srv->waitFor([&] { return srv->requests().size() == 2 + i; }));
  }
  auto again = waitLog(lead("engine.dialfailed.again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text, Tf("engine.dialfailed.again", 5));
  ASSERT_TRUE(clock.waitArmed(waits[4], ++armed[waits[4]]));  // then 16 s
  int warnings = 0;
  for (const auto& ev : seen) {
    EXPECT_NE(ev.Text.rfind(lead("engine.dialfailed"), 0), 0u) << ev.Text;
    warnings += ev.Kind == EvWarn;
  }
  EXPECT_EQ(warnings, 1);

  // The relay takes the next dial again.
  srv->refuseStatus = 0;
  clock.Advance(waits[4]);
  EXPECT_TRUE(waitLog(connected));
  EXPECT_EQ(srv->connections(), 6);
}

TEST_F(Relay, RecheckSwitchesToAFasterEntranceAtOnce) {
  wireServer other;
  testenv::ScopedEnv env;
  env.Set("TANDRIL_ENTRANCES", srv->url() + "," + other.url());
  // First pass: the second entrance fails, so the choice is unsure; later it is faster.
  std::atomic<bool> later{false};
  std::string second = other.url();
  entrancePicker picker(
      [&](const base::Context&, const std::string& url) -> std::pair<base::Duration, base::Error> {
        if (url != second) return {milliseconds(100), base::Error()};
        if (!later) return {base::Duration::zero(), base::Error("probe failed")};
        return {milliseconds(10), base::Error()};
      },
      clock);
  e->seams.connect = [&picker](Engine& eng, const RunArgs& a) { connect(eng, a, relayOptions{&picker}); };
  start(relayConfig(""));
  std::shared_ptr<void> stopFirst(nullptr, [this](void*) { stop(); });  // before the picker goes
  // Past the probe's retry pause, well short of the probe and dial limits.
  ASSERT_TRUE(advanceFor([&] { return e->online.load(); }, seconds(5)));
  EXPECT_EQ(srv->connections(), 1);
  EXPECT_TRUE(picker.Unsure());
  writerRunning();

  // The re-check runs every 180 s; pongs keep the connection alive meanwhile.
  later = true;
  auto routeLines = [&] {
    while (auto ev = e->Events.TryPop()) seen.push_back(*ev);
    return std::count_if(seen.begin(), seen.end(),
                         [](const Event& ev) { return ev.Text.rfind(lead("engine.entrance"), 0) == 0; });
  };
  size_t pings = 0;
  for (int i = 0; i < 10 && routeLines() < 2; i++) {
    clock.Advance(kPingEvery);
    // The re-check may switch entrances before this ping: then no ping reaches srv.
    const auto switched = [&] { return other.connections() > 0; };
    ASSERT_TRUE(srv->waitFor([&] {
      size_t n = 0;
      for (auto& en : srv->entries()) n += en.kind == wireServer::entry::Ping;
      return n > pings || switched();
    })) << "ping " << i << ", events: " << [&] {
      std::string all;
      for (const auto& ev : seen) all += ev.Text + " | ";
      return all;
    }();
    if (switched()) break;
    pings++;
    std::this_thread::sleep_for(milliseconds(10));  // the pong travels back
  }
  ASSERT_TRUE(srv->waitFor([&] { return routeLines() == 2; }));
  // No more time passes: the keeper dials the new entrance at once.
  ASSERT_TRUE(other.waitFor([&] { return other.connections() == 1; }));
  const std::string connected = Tf("engine.connected.acct", other.url(), "138****5678");
  ASSERT_TRUE(srv->waitFor([&] {
    routeLines();  // takes the new events
    return std::any_of(seen.begin(), seen.end(), [&](const Event& ev) { return ev.Text == connected; });
  }));
  for (const auto& ev : seen) EXPECT_NE(ev.Text.rfind(lead("engine.dropped"), 0), 0u) << ev.Text;
  EXPECT_EQ(srv->connections(), 1);
}

}  // namespace
}  // namespace tandril

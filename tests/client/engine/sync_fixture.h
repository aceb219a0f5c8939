#pragma once
// An engine with its sync paths on an in-process clipboard and a fake clock: a frame
// reader fed by the test, the run's queues read by the test, and another program on the
// same clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/clip/clipboard.h"
#include "client/clip/clipmark.h"
#include "client/clip/winclip.h"
#include "client/core/i18n.h"
#include "client/engine/engine.h"
#include "client/engine/engine_recv.h"
#include "client/engine/engine_send.h"
#include "client/engine/protocol.h"
#include "client/media/filesave.h"
#include "client/media/imagefmt.h"
#include "platform/winclip.h"

namespace tandril::synctest {

// Something in a folder that is not a regular file: a FIFO. A Windows folder holds no
// pipe: there the name stays free, which the paths that read it find unreadable as well.
inline void makeNonFile(const std::filesystem::path& p) {
#ifdef _WIN32
  (void)p;
#else
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
#endif
}

namespace fs = std::filesystem;
using base::Bytes;

inline std::shared_ptr<const Box> boxOf(uint8_t fill) {
  return std::make_shared<const Box>(NewBox(Bytes(32, fill)).value());
}

// A picture with detail everywhere, so that every encoding of it is large.
inline Image noisy(int w, int h, uint32_t seed = 1) {
  Image img(w, h);
  uint32_t s = seed;
  for (auto& p : img.pix) {
    s = s * 1664525u + 1013904223u;
    p = uint8_t(s >> 24);
  }
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  return img;
}

// A smooth picture: its PNG is small, its JPEG smaller still.
inline Image smooth(int w, int h, int shift = 0) {
  Image img(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t((x + shift) / 8), p[1] = uint8_t(y / 8), p[2] = uint8_t((x + y) / 16), p[3] = 255;
    }
  return img;
}

inline Bytes png(const Image& img) { return *encodePNG(img); }

inline Bytes filePayload(const std::string& name, const Bytes& content) {
  return *EncodeFilePayload(name, content);
}

inline Bytes bytesOf(size_t n, uint8_t mul, uint8_t add) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * mul + add);
  return b;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct SyncFixture : ::testing::Test {
  void SetUp() override {
    recvDir = fs::temp_directory_path() /
              ("tandril-sync-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(recvDir);
    Config cfg = DefaultConfig();
    cfg.RecvDir = recvDir.string();
    cfg.CompressImages = false;
    e->SetPrefs(cfg);
    a.ctx = base::Context::WithCancel(base::Context::Background());
    a.box = boxOf(1);
    a.outbound = std::make_shared<OutboundQueue>(2);
    a.ctrl = std::make_shared<CtrlQueue>(32);
    clipOn(native);
  }
  // The run's clipboard on that back end, and a frame reader of the run.
  void clipOn(clipBackend& backend) {
    ClipboardDeps deps;
    deps.backend = &backend;
    deps.portable = &portable;
    deps.clock = &clock;
    auto made = NewClipboard(deps);
    ASSERT_TRUE(made);
    a.clip = *made;
    reader = std::make_unique<frameReader>(*e, a);
  }
  void TearDown() override {
    a.ctx.Cancel();
    reader.reset();
    a.clip.reset();
    SetReceiveDir("");
    setMarkReceived(true);
    std::error_code ec;
    fs::remove_all(recvDir, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }

  // Starts the engine with a logged-in configuration on recvDir and waits until its run
  // loop has filled the run's fields (on its own task).
  void startEngine() {
    Config cfg = DefaultConfig();
    cfg.Token = "t";
    cfg.Phone = "13800000000";
    cfg.E2EKey = std::string(64, 'a');
    cfg.RecvDir = recvDir.string();
    ASSERT_FALSE(e->Start(cfg));
    for (int i = 0; i < 100000 && !e->runFields().outbound; i++) std::this_thread::yield();
    ASSERT_TRUE(e->runFields().outbound);
  }

  std::vector<Bytes> framesOf(uint8_t kind, uint8_t flags, uint64_t id, const Bytes& payload,
                              const std::shared_ptr<const Box>& box = nullptr) {
    auto f = BuildFramesFlags(box ? *box : *a.box, kind, flags, id, payload);
    EXPECT_TRUE(f.ok());
    return f.ok() ? std::move(f).value() : std::vector<Bytes>{};
  }
  void feed(const std::vector<Bytes>& frames) {
    for (Bytes f : frames) reader->onFrame(std::move(f));
  }
  void receive(uint8_t kind, uint8_t flags, uint64_t id, const Bytes& payload) {
    feed(framesOf(kind, flags, id, payload));
  }

  std::vector<nlohmann::json> acks() {
    std::vector<nlohmann::json> out;
    while (auto m = a.ctrl->TryPop()) out.push_back(nlohmann::json::parse(text(*m)));
    return out;
  }
  std::vector<Event> events() {
    std::vector<Event> out;
    while (auto ev = e->Events.TryPop()) out.push_back(std::move(*ev));
    return out;
  }
  static size_t count(const std::vector<Event>& evs, EventKind k) {
    return size_t(std::count_if(evs.begin(), evs.end(), [k](const Event& ev) { return ev.Kind == k; }));
  }
  static size_t countText(const std::vector<Event>& evs, const std::string& t) {
    return size_t(std::count_if(evs.begin(), evs.end(), [&](const Event& ev) { return ev.Text == t; }));
  }
  // The names (registered) or numbers (standard) of the formats on the clipboard.
  std::vector<std::string> formatNames() const {
    std::vector<std::string> out;
    for (platform::ClipFormat f : shared->Formats()) {
      std::string n = shared->FormatName(f);
      out.push_back(n.empty() ? std::to_string(f) : n);
    }
    return out;
  }
  std::vector<fs::path> savedFiles() const {
    std::vector<fs::path> out;
    for (auto& d : fs::recursive_directory_iterator(recvDir))
      if (d.is_regular_file()) out.push_back(d.path());
    return out;
  }

  base::FakeClock clock;
  std::shared_ptr<platform::SharedClipboard> shared = platform::SharedClipboard::Create();
  std::unique_ptr<platform::WinClipboard> ours = shared->Handle();
  std::unique_ptr<platform::WinClipboard> other = shared->Handle();
  nativeBackend native{*ours, clock};
  platform::WinPortableClipboard portable{*ours, clock};
  std::shared_ptr<Engine> e = NewEngine(clock);
  fs::path recvDir;
  RunArgs a;
  std::unique_ptr<frameReader> reader;
};

}  // namespace tandril::synctest

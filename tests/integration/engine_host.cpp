// tandril-engine-host: one real engine (relay connection and sync paths, as the program
// wires them) on this process's in-process clipboard, driven over standard input and
// output by integration tests. Each process has its own receive folder, clipboard and
// poll pause, so two engines in step need two hosts.
//
// Usage: tandril-engine-host [--desktop-clip]
//   --desktop-clip   the engine uses the desktop's clipboard (as the program picks it)
//                    instead of the in-process one; its log lines go to standard error.
//                    On X, that of $DISPLAY: the host refuses to start without $DISPLAY; a
//                    display that cannot be opened leaves the in-process clipboard, with a
//                    log line saying so. Other programs copy and paste on that display, so
//                    copy, copy-text, clip and clip-save answer "err desktop clipboard".
//                    On Windows, the Win32 clipboard: those commands work, as
//                    another program (a window of its own) on that clipboard.
//                    Paths in commands and events are UTF-8.
//
// Commands, one per line; the last argument is the rest of the line:
//   set <key> <value>          a "config.json" key, before start: server_url, code, token,
//                              e2e_key, phone, recv_dir, mode, pick_mode, server_device_id,
//                              ask_over_mb, and the switches sync_images, sync_files,
//                              compress_images, manual_sync, auto_shot, mark_received_clip
//                              (true or false)
//   cd <folder>                the host's current folder, from which relative paths
//                              (such as a relative recv_dir) are taken
//   start | stop               Start with that configuration, Stop
//   paused <true|false>        SetPaused
//   gate <ms>                  opens the copy key's manual gate
//   copy <format> <path>       another program puts the file's bytes on the clipboard under
//                              the format: a registered name ("PNG", "JFIF", ...) or a number
//   copy-text <text>           another program puts the text on the clipboard
//   copy-files <paths>         another program puts a file list on the clipboard (paths
//                              separated by tabs)
//   send-files <paths>         sends the file list as a copied one (sendFiles), without
//                              the clipboard watcher's wait; "ok" once it was queued
//   batch <folder>             scans the folder and sends it as a batch (SendBatch):
//                              "batch <files queued>", then "ok"
//   clip                       one line per format on the clipboard, in order:
//                              "clip <name or number> <size> <sha256 hex>"
//   clip-save <format> <path>  writes that format's bytes to the file
//   shot <path>                sends the PNG file as a captured screenshot (SendShot); a
//                              build without the snipping tool (the Windows one, for now:
//                              it needs the GUI toolkit) answers "err no screenshots in
//                              this build"
//   confirm                    before start: big sends are confirmed by the test: the host
//                              writes "ask <json>" (kind, total, names, sizes, targets) and
//                              waits for "answer yes|no" or the end of the run
//   answer <yes|no>            answers the open confirmation with the proposed targets
//   resend <id>                Resend of the transfer (decimal id) to the devices that the
//                              last send result of that id misses
//   recopy <id>                Recopy of the recent item
//   fail-writes <path> <n>     files created under that path fail with a full disk once n
//                              bytes are written
//   resize-while-read <path> <n> <size>
//                              once n bytes of the file were read in pieces (the streamed
//                              reads, over all passes), it is cut or grown to size bytes
//   quit                       stops the engine and exits
// Every command is answered by "ok" or "err <text>" (clip: its lines, then "ok").
// At any time the host writes "event <json>" for each engine event (keys as below),
// "status <n>" for each status change and "ask <json>" for each confirmation.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/pathutf8.h"
#include "base/utf.h"
#include "client/clip/winclip.h"
#include "client/engine/engine.h"
#include "client/engine/engine_batch.h"
#include "client/engine/engine_files.h"
#include "client/engine/engine_relay.h"
#include "client/engine/engine_route.h"
#include "client/engine/engine_sync.h"
#include "client/clip/clipboard.h"
#include "client/media/imagefmt.h"
#include "platform/fileerr.h"
#include "platform/winclip.h"
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "platform/winclip_windows.h"
#endif

namespace tandril {

#ifdef _WIN32
// engine_host_windows.cpp: every format on the Win32 clipboard, opened through clip.
std::vector<std::pair<std::string, base::Bytes>> win32Contents(platform::WinClipboard& clip);
#endif

namespace {

std::mutex outMu;

// `more`: another line follows at once, so this one may wait in the buffer for it.
void say(const std::string& line, bool more = false) {
  std::lock_guard<std::mutex> l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (!more) std::fflush(stdout);
}

nlohmann::json ids(const DeviceIDs& v) { return nlohmann::json(v); }

nlohmann::json eventJSON(const Event& ev) {
  nlohmann::json j;
  j["kind"] = int(ev.Kind);
  j["text"] = ev.Text;
  j["preview"] = ev.Preview;
  j["item_kind"] = ev.ItemKind;
  j["bytes"] = ev.Bytes;
  j["percent"] = ev.Percent;
  j["path"] = ev.Path;
  j["paste_ok"] = ev.PasteOK;
  j["id"] = ev.ID;
  j["batch"] = ev.Batch;
  j["targets"] = ids(ev.Targets);
  j["width"] = ev.Width;
  j["height"] = ev.Height;
  j["shot"] = ev.Shot;
  j["resend"] = ev.Resend;
  if (ev.Data) j["data_sha256"] = base::ToHex(base::Sha256Sum(*ev.Data));
  if (ev.Comp) j["comp"] = {{"why", int(ev.Comp->Why)}, {"orig_bytes", ev.Comp->OrigBytes}};
  if (ev.Result) {
    nlohmann::json r = nlohmann::json::array();
    for (const auto& d : ev.Result->Results) r.push_back({{"id", d.ID}, {"state", int(d.State)}, {"err", d.Err}});
    j["result"] = {{"results", r},
                   {"legacy", ev.Result->Legacy},
                   {"late", ev.Result->Late},
                   {"resendable", ev.Result->Resendable}};
  }
  return j;
}

bool setKey(Config& c, const std::string& key, const std::string& v) {
  auto flag = [&](bool& b) {
    if (v != "true" && v != "false") return false;
    b = v == "true";
    return true;
  };
  auto num = [&](int64_t& n) {
    try {
      size_t used = 0;
      n = std::stoll(v, &used);
      return used == v.size();
    } catch (...) {
      return false;
    }
  };
  if (key == "server_url") return c.ServerURL = v, true;
  if (key == "code") return c.Code = v, true;
  if (key == "token") return c.Token = v, true;
  if (key == "e2e_key") return c.E2EKey = v, true;
  if (key == "phone") return c.Phone = v, true;
  if (key == "recv_dir") return c.RecvDir = v, true;
  if (key == "mode") return c.Mode = v, true;
  if (key == "pick_mode") return c.PickMode = v, true;
  if (key == "server_device_id") return num(c.ServerDevID);
  if (key == "ask_over_mb") return num(c.AskOverMB);
  if (key == "sync_images") return flag(c.SyncImages);
  if (key == "sync_files") return flag(c.SyncFiles);
  if (key == "compress_images") return flag(c.CompressImages);
  if (key == "manual_sync") return flag(c.ManualSync);
  if (key == "auto_shot") return flag(c.AutoShot);
  if (key == "mark_received_clip") return flag(c.MarkReceivedClip);
  return false;
}

#ifdef _WIN32
constexpr bool kOtherProgramOnTheDesktop = true;
#else
constexpr bool kOtherProgramOnTheDesktop = false;
#endif

// Another program on the engine's clipboard: this process's in-process one, or on Windows
// the Win32 clipboard itself.
class otherProgram {
 public:
  explicit otherProgram(bool desktopClip) {
#ifdef _WIN32
    if (desktopClip) {
      clip_ = platform::NewWin32Clipboard();
      win32_ = true;
      return;
    }
#endif
    (void)desktopClip;
    clip_ = platform::SystemSharedClipboard()->Handle();
  }

  platform::ClipFormat format(const std::string& name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) return platform::ClipFormat(std::stoul(name));
    return clip_->RegisterClipboardFormatW(base::ToUTF16(name));
  }
  std::string put(platform::ClipFormat f, std::span<const uint8_t> data) {
    if (!open()) return "clipboard busy";
    clip_->EmptyClipboard();
    base::Error err = platform::SetClipboardBytes(*clip_, f, data);
    clip_->CloseClipboard();
    return err ? err.Text() : "";
  }
  // A file's bytes under f, read straight into the clipboard's block.
  std::string putFile(platform::ClipFormat f, const std::string& path) {
    std::ifstream in(base::PathFromUTF8(path), std::ios::binary | std::ios::ate);
    if (!in) return "cannot read " + path;
    const auto size = in.tellg();
    in.seekg(0);
    if (size < 0 || !in) return "cannot read " + path;
    if (!open()) return "clipboard busy";
    clip_->EmptyClipboard();
    bool read = true;
    auto h = platform::SetClipboardBlock(*clip_, f, size_t(size), [&](uint8_t* p) {
      read = bool(in.read(reinterpret_cast<char*>(p), std::streamsize(size)));
    });
    if (h && !read) clip_->EmptyClipboard();  // no half file on the clipboard
    clip_->CloseClipboard();
    if (!h) return h.error().Text();
    return read ? "" : "cannot read " + path;
  }
  // The formats on the clipboard, in order, with their names (or numbers) and bytes.
  std::vector<std::pair<std::string, base::Bytes>> contents() {
    std::vector<std::pair<std::string, base::Bytes>> out;
#ifdef _WIN32
    if (win32_) {
      if (!open()) return out;
      out = win32Contents(*clip_);
      clip_->CloseClipboard();
      return out;
    }
#endif
    auto shared = platform::SystemSharedClipboard();
    for (platform::ClipFormat f : shared->Formats()) {
      std::string n = shared->FormatName(f);
      out.emplace_back(n.empty() ? std::to_string(f) : n, shared->Data(f).value_or(base::Bytes{}));
    }
    return out;
  }
  std::optional<base::Bytes> data(platform::ClipFormat f) {
#ifdef _WIN32
    if (win32_) {
      if (!open()) return std::nullopt;
      std::optional<base::Bytes> out;
      if (clip_->IsClipboardFormatAvailable(f)) out = platform::GetClipboardBytes(*clip_, f);
      clip_->CloseClipboard();
      return out;
    }
#endif
    return platform::SystemSharedClipboard()->Data(f);
  }

 private:
  bool open() {
    for (int i = 0; i < 200; i++) {
      if (clip_->OpenClipboard()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::unique_ptr<platform::WinClipboard> clip_;
#ifdef _WIN32
  bool win32_ = false;
#endif
};

// A file's bytes; nullopt when it cannot be read.
std::optional<base::Bytes> readFile(const std::string& path) {
  std::ifstream f(base::PathFromUTF8(path), std::ios::binary | std::ios::ate);
  if (!f) return std::nullopt;
  base::Bytes data(size_t(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size()));
  if (!f) return std::nullopt;
  return data;
}

std::vector<std::string> tabSeparated(const std::string& s) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= s.size();) {
    size_t tab = s.find('\t', at);
    if (tab == std::string::npos) tab = s.size();
    parts.push_back(s.substr(at, tab - at));
    at = tab + 1;
  }
  return parts;
}

int run(bool desktopClip) {
  auto e = NewEngine();
  platform::FakeFileAccess files(base::Clock::Real());
  installRelay(*e);
  syncOptions so;
  so.files = &files;
  installSync(*e, so);
  Config cfg = DefaultConfig();
  otherProgram other(desktopClip);
  std::mutex resultsMu;
  std::map<uint64_t, DeviceIDs> missing;  // by transfer id, from its last send result
  auto answers = std::make_shared<base::Chan<bool>>(1);

  auto reports = base::Context::WithCancel(base::Context::Background());
  std::thread pump([&] {
    for (;;) {
      bool stop = false;
      base::Select()
          .Done(reports, [&] { stop = true; })
          .Recv(e->Events, [&](std::optional<Event> ev) {
            if (!ev) return;
            if (ev->Result) {
              std::lock_guard<std::mutex> l(resultsMu);
              missing[ev->ID] = ev->Result->Missing();
            }
            // Flushed once the queue is empty: a reader still sees every line when idle.
            say("event " + eventJSON(*ev).dump(), e->Events.Size() > 0);
          })
          .Recv(e->Status, [&](std::optional<Status> s) {
            if (s) say("status " + std::to_string(int(*s)));
          })
          .Wait();
      if (stop) {
        std::lock_guard<std::mutex> l(outMu);
        std::fflush(stdout);
        return;
      }
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    auto split = [&](std::string& first, std::string& second) {
      size_t s = rest.find(' ');
      if (s == std::string::npos) return false;
      first = rest.substr(0, s);
      second = rest.substr(s + 1);
      return true;
    };
    std::string a, b;
    if (cmd == "set") {
      say(split(a, b) && setKey(cfg, a, b) ? "ok" : "err bad setting");
    } else if (cmd == "cd") {
      std::error_code ec;
      std::filesystem::current_path(base::PathFromUTF8(rest), ec);
      say(ec ? "err " + ec.message() : "ok");
    } else if (cmd == "start") {
      base::Error err = e->Start(cfg);
      say(err ? "err " + err.Text() : "ok");
    } else if (cmd == "stop") {
      e->Stop();
      say("ok");
    } else if (cmd == "paused") {
      e->SetPaused(rest == "true");
      say("ok");
    } else if (cmd == "gate") {
      e->OpenManualGate(std::chrono::milliseconds(std::atoll(rest.c_str())));
      say("ok");
    } else if (cmd == "shot") {
#ifdef TANDRIL_ENGINE_HOST_NO_SNIP
      say("err no screenshots in this build");
      continue;
#endif
      auto data = readFile(rest);
      if (!data) {
        say("err cannot read " + rest);
        continue;
      }
      ClipItem item;
      item.Kind = KindImage;
      item.Data = std::make_shared<const base::Bytes>(std::move(*data));
      item.Format = "PNG";
      item.Shot = item.Direct = true;
      base::Error err = e->SendShot(item);
      say(err ? "err " + err.Text() : "ok");
    } else if (cmd == "confirm") {
      e->ConfirmSend = [answers](const base::Context& ctx, const SendAsk& ask) -> std::pair<DeviceIDs, bool> {
        nlohmann::json j{{"kind", ask.Kind}, {"total", ask.Total}, {"names", ask.Names}, {"sizes", ask.Sizes}};
        j["targets"] = ask.Targets ? nlohmann::json(*ask.Targets) : nlohmann::json();
        say("ask " + j.dump());
        auto yes = answers->Pop(ctx);
        return {ask.Targets.value_or(DeviceIDs{}), yes.value_or(false)};
      };
      say("ok");
    } else if (cmd == "answer") {
      say(answers->TryPush(rest == "yes") == base::PushStatus::Ok ? "ok" : "err an answer is already waiting");
    } else if (cmd == "resend") {
      const uint64_t id = std::strtoull(rest.c_str(), nullptr, 10);
      DeviceIDs to;
      {
        std::lock_guard<std::mutex> l(resultsMu);
        if (auto it = missing.find(id); it != missing.end()) to = it->second;
      }
      base::Error err = e->Resend(id, to);
      say(err ? "err " + err.Text() : "ok");
    } else if (cmd == "recopy") {
      say(Recopy(*e, std::strtoull(rest.c_str(), nullptr, 10)) ? "ok" : "err not copied");
    } else if (cmd == "fail-writes") {
      if (!split(a, b)) {
        say("err usage: fail-writes <path> <bytes>");
        continue;
      }
      files.FailWritesAfter(base::PathFromUTF8(a), size_t(std::stoull(b)));
      say("ok");
    } else if (cmd == "resize-while-read") {
      std::istringstream in(rest);
      std::string path;
      uint64_t after = 0, size = 0;
      if (!(in >> path >> after >> size)) {
        say("err usage: resize-while-read <path> <bytes> <size>");
        continue;
      }
      files.ResizeWhileRead(base::PathFromUTF8(path), after, size);
      say("ok");
    } else if (desktopClip && !kOtherProgramOnTheDesktop &&
               (cmd == "copy" || cmd == "copy-text" || cmd == "clip" || cmd == "clip-save")) {
      say("err desktop clipboard");
    } else if (cmd == "copy") {
      if (!split(a, b)) {
        say("err usage: copy <format> <path>");
        continue;
      }
      std::string err = other.putFile(other.format(a), b);
      say(err.empty() ? "ok" : "err " + err);
    } else if (cmd == "copy-text") {
      std::string err = other.put(platform::CF_UNICODETEXT,
                                  platform::UnicodeTextBlock(std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())));
      say(err.empty() ? "ok" : "err " + err);
    } else if (cmd == "copy-files") {
      auto block = hdropBlock(tabSeparated(rest));
      std::string err = block ? other.put(platform::CF_HDROP, *block) : block.error().Text();
      say(err.empty() ? "ok" : "err " + err);
    } else if (cmd == "send-files") {
      Engine::RunFields run = e->runFields();
      if (!run.ctx || !run.box || !run.outbound) {
        say("err not running");
        continue;
      }
      sendFiles(*e, *run.ctx, run.box, tabSeparated(rest), run.outbound, false, files);
      say("ok");
    } else if (cmd == "batch") {
      scanResult scan = ScanFolder(rest);
      if (scan.err) {
        say("err " + scan.err.Text());
        continue;
      }
      auto [n, err] = SendBatch(*e, scan.files);
      if (err) {
        say("err " + err.Text());
        continue;
      }
      say("batch " + std::to_string(n));
      say("ok");
    } else if (cmd == "clip") {
      for (const auto& [name, data] : other.contents())
        say("clip " + name + " " + std::to_string(data.size()) + " " + base::ToHex(base::Sha256Sum(data)));
      say("ok");
    } else if (cmd == "clip-save") {
      if (!split(a, b)) {
        say("err usage: clip-save <format> <path>");
        continue;
      }
      auto data = other.data(other.format(a));
      if (!data) {
        say("err no such format");
        continue;
      }
      std::ofstream f(base::PathFromUTF8(b), std::ios::binary);
      f.write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
      f.close();  // whole on disk before the answer
      say(f ? "ok" : "err cannot write " + b);
    } else if (cmd == "quit") {
      break;
    } else {
      say("err unknown command");
    }
  }
  e->Stop();
  reports.Cancel();
  pump.join();
  say("ok");
  return 0;
}

}  // namespace
}  // namespace tandril

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in a line feed alone both ways, as on POSIX.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  bool desktopClip = false;
  for (int i = 1; i < argc; i++) {
    if (std::string(argv[i]) == "--desktop-clip") {
      desktopClip = true;
    } else {
      std::fprintf(stderr, "tandril-engine-host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (desktopClip) {
#ifndef _WIN32
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
      std::fprintf(stderr, "tandril-engine-host: --desktop-clip needs $DISPLAY\n");
      return 2;
    }
#endif
    platform::SetSystemClipboard(platform::NewSystemClipboard([](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }));
  }
  return tandril::run(desktopClip);
}

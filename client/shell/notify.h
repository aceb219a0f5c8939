#pragma once
// Desktop notices: ordinary ones within 700 ms of the previous notice are dropped, important
// ones are always shown; and humanSize, the client's formatter of byte counts.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "client/engine/engine.h"
#include "client/engine/engine_route.h"

namespace toolkit {
class App;
}

namespace tandril {

// "%d bytes" below 1 KiB (also negative), then "%.0f KB", "%.1f MB" and "%.2f GB"; each unit
// starts at 1,000 of the smaller one.
std::string humanSize(int64_t n);

// An important notice as its keys and arguments: title and body make its texts anew in the
// current language. cause names the state whose end takes the notice away (empty: none).
struct Notice {
  std::function<std::string()> title, body;
  std::string cause;
};
// Causes: the relay out of reach, no receiver online, a send waiting for its confirmation,
// and a send result with devices missed (its transfer id).
inline constexpr std::string_view kCauseRelay = "relay";
inline constexpr std::string_view kCauseNoPeer = "nopeer";
inline constexpr std::string_view kCauseAsk = "ask";
std::string resultCause(uint64_t id);

class Notifier {
 public:
  // Shows one notice; called after the lock is released.
  using ShowFunc = std::function<void(const std::string& title, const std::string& body)>;
  // The same, told through failed (on any thread) when the desktop did not show the notice.
  using ShowOrFailFunc = std::function<void(const std::string& title, const std::string& body,
                                            std::function<void()> failed)>;
  // Where an important notice goes that the desktop could not show (any thread).
  using UnshownFunc = std::function<void(const Notice& n)>;
  static constexpr base::Duration kQuiet = std::chrono::milliseconds(700);

  Notifier(ShowFunc show, bool enabled, base::Clock& clock = base::Clock::Real());
  struct reportsFailures {};
  Notifier(reportsFailures, ShowOrFailFunc show, bool enabled, base::Clock& clock = base::Clock::Real());
  void SetUnshown(UnshownFunc f);

  void SetEnabled(bool on);
  bool Enabled() const;

  // An ordinary notice (dropped within kQuiet of the previous one) and an important one.
  void send(const std::string& title, const std::string& body) { sendNotice(title, body, false); }
  void push(const std::string& title, const std::string& body) { sendNotice(title, body, false); }
  void pushImportant(const std::string& title, const std::string& body) { sendNotice(title, body, true); }
  void pushImportant(Notice n) { sendNotice(std::move(n), true); }

  void Sending(uint8_t kind, int64_t bytes, int targets);
  void SendDone(uint8_t kind, int64_t bytes);
  void SendResult(const tandril::SendResult& r, const std::vector<std::string>& lines);
  // The same, each device's line made by lines in the current language.
  void SendResult(const tandril::SendResult& r, std::function<std::vector<std::string>()> lines);
  void RecvStart(uint8_t kind, int64_t bytes);
  void RecvDone(uint8_t kind, const std::string& senders);
  void RecvFile(const std::string& name, int64_t bytes, const std::string& path);
  void DeviceJoined(const std::string& name);
  void Warn(const std::string& text);
  void Error(const std::string& text);
  // A warning whose text text makes in the current language, which the cause's end takes
  // away (empty: none).
  void Warn(Words text, std::string_view cause);
  void Error(Words text);
  void SendAsk(const tandril::SendAsk& ask);
  void HiddenToTray();

 private:
  void sendNotice(const std::string& title, const std::string& body, bool important);
  void sendNotice(Notice n, bool important);

  ShowOrFailFunc show_;
  std::shared_ptr<UnshownFunc> unshown_;  // guarded by mu
  base::Clock& clock_;
  mutable std::mutex mu;  // guards enabled and last
  bool enabled;
  std::optional<base::TimePoint> last;  // none: no notice yet
};

// A notifier that hands its notices to the application's desktop notices.
std::shared_ptr<Notifier> NewNotifier(toolkit::App& app, bool enabled);

// "…\<parent>\<name>", or just the name when the parent says nothing more; cleaned first
// ("." and ".." elements, repeated and trailing separators). Backslashes are kept in a path
// that has them, else "/" is used.
std::string shortPath(const std::string& path);

}  // namespace tandril

/*
 * Makes the desktop notices and decides which of them appear. Small or plain items are filtered by
 * the method for their event, and sendNotice then drops what comes while notices are off or too
 * soon after another. Important notices pass the quiet time and carry their texts as functions, so
 * that one that could not be shown can be handed to the unshown handler and worded again later.
 * The mutex guards the switch, the handler and the time of the last notice, but is not held while
 * a notice is shown.
 */
#include "client/shell/notify.h"

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "client/core/i18n.h"
#include "client/engine/protocol.h"
#include "toolkit/app.h"
#include "toolkit/notify.h"

namespace tandril {

std::string humanSize(int64_t n) {
  if (n < 1024) return Tn("size.bytes", n);
  const double d = double(n);
  // The limits lie at 1,000 units, not 1,024, so that no number grows to four digits before the
  // unit changes: 1,024,000 bytes give "1.0 MB", and 1,048,576,000 give "0.98 GB".
  if (n < 1024000) return base::Sprintf("%.0f KB", d / 1024);
  if (n < 1048576000) return base::Sprintf("%.1f MB", d / 1048576);
  return base::Sprintf("%.2f GB", d / 1073741824);
}

// Shortens a path to its last two elements: "C:\a\b\c.txt" becomes "…\b\c.txt". The path is tidied
// first, so that "." and ".." do not show up as the parent.
std::string shortPath(const std::string& full) {
  std::string_view path = full;
  const char sep = path.find('\\') != std::string_view::npos ? '\\' : '/';
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  // A volume prefix ("C:") stays in front of the elements.
  std::string_view vol;
  if (sep == '\\' && path.size() >= 2 && path[1] == ':') {
    vol = path.substr(0, 2);
    path.remove_prefix(2);
  }
  const bool rooted = !path.empty() && isSep(path[0]);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && isSep(path[i])) i++;
    size_t j = i;
    while (j < path.size() && !isSep(path[j])) j++;
    std::string el(path.substr(i, j - i));
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." takes back the element before it, so "a/x/../b" leaves a and b. At the root it is
      // dropped, and at the start of a relative path it is kept.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(el);
      continue;
    }
    parts.push_back(std::move(el));
  }
  const std::string root(1, sep);
  if (parts.empty()) return rooted || !vol.empty() ? root : ".";
  const std::string& name = parts.back();
  const std::string parent = parts.size() >= 2 ? parts[parts.size() - 2] : (rooted || !vol.empty() ? root : ".");
  // Without a useful parent the name stands alone: "/c.txt" gives "c.txt".
  if (parent.empty() || parent == "." || parent == root || parent == name) return name;
  return "…" + root + parent + root + name;
}

// The notice of an incomplete delivery and the code that later ends it must build the cause the
// same way, so both call this.
std::string resultCause(uint64_t id) { return "result:" + std::to_string(id); }

// A show function of this kind cannot report failure. The third argument is dropped, so the
// unshown handler gets nothing from such a notifier.
Notifier::Notifier(ShowFunc show, bool on, base::Clock& clock)
    : show_([show = std::move(show)](const std::string& t, const std::string& b, std::function<void()>) {
        if (show) show(t, b);
      }),
      clock_(clock),
      enabled(on) {}

Notifier::Notifier(reportsFailures, ShowOrFailFunc show, bool on, base::Clock& clock)
    : show_(std::move(show)), clock_(clock), enabled(on) {}

void Notifier::SetUnshown(UnshownFunc f) {
  std::lock_guard<std::mutex> l(mu);
  // Held by a shared pointer so that a notice on its way keeps its handler even if another is set
  // meanwhile.
  unshown_ = f ? std::make_shared<UnshownFunc>(std::move(f)) : nullptr;
}

void Notifier::SetEnabled(bool on) {
  std::lock_guard<std::mutex> l(mu);
  enabled = on;
}

bool Notifier::Enabled() const {
  std::lock_guard<std::mutex> l(mu);
  return enabled;
}

void Notifier::sendNotice(const std::string& title, const std::string& body, bool important) {
  sendNotice(Notice{[title] { return title; }, [body] { return body; }, ""}, important);
}

void Notifier::sendNotice(Notice n, bool important) {
  std::shared_ptr<UnshownFunc> unshown;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!enabled) return;
    const base::TimePoint now = clock_.Now();
    // An important notice skips this test but still sets the time below, so an ordinary notice
    // right after it is dropped.
    if (!important && last && now - *last < kQuiet) return;
    last = now;
    if (important) unshown = unshown_;
  }
  // From here on the lock is released: the text and show functions are foreign code, and one that
  // called back into the notifier would deadlock.
  if (!show_) return;
  // Both texts are made before the notice is moved into the failure callback, which would leave it
  // empty.
  const std::string title = n.title ? n.title() : "", body = n.body ? n.body() : "";
  std::function<void()> failed;
  if (unshown) failed = [unshown, n = std::move(n)] { (*unshown)(n); };
  show_(title, body, std::move(failed));
}

void Notifier::Sending(uint8_t kind, int64_t bytes, int targets) {
  // Sends under 256 KB give no notice.
  if (bytes < 262144) return;
  push(Tf("notify.sending.title", kindName(kind), targets), humanSize(bytes));
}

void Notifier::SendDone(uint8_t kind, int64_t bytes) {
  if (kind == KindText || kind == KindImage) return;
  push(T("notify.sent.title"), Tf("notify.sent.body", kindName(kind), humanSize(bytes)));
}

void Notifier::SendResult(const tandril::SendResult& r, const std::vector<std::string>& lines) {
  SendResult(r, [lines] { return lines; });
}

// A full delivery gives an ordinary notice with its text fixed now. An incomplete one is important
// and keeps functions for its text, with the result's cause, so it can be worded again or ended
// later.
void Notifier::SendResult(const tandril::SendResult& r, std::function<std::vector<std::string>()> lines) {
  auto joined = [lines] {
    const std::vector<std::string> all = lines ? lines() : std::vector<std::string>{};
    std::string out;
    for (size_t i = 0; i < all.size(); i++) {
      if (i) out += "\n";
      out += all[i];
    }
    return out;
  };
  const int delivered = r.Delivered(), total = int(r.Results.size());
  auto title = [delivered, total] { return Tf("notify.delivered.title", delivered, total); };
  if (r.AllDelivered())
    push(title(), T("notify.delivered.hint") + "\n" + joined());
  else
    pushImportant(Notice{title, [joined] { return joined() + "\n" + T("notify.delivered.resend"); }, resultCause(r.ID)});
}

void Notifier::RecvStart(uint8_t kind, int64_t bytes) {
  if (kind != KindImage) return;
  push(T("notify.recv.title"), Tf("notify.recv.body", humanSize(bytes)));
}

void Notifier::RecvDone(uint8_t kind, const std::string& senders) {
  if (kind != KindImage) return;
  push(T("notify.recvdone.title"), Tf("notify.recvdone.body", "Ctrl+V", senders));
}

void Notifier::RecvFile(const std::string& name, int64_t bytes, const std::string& path) {
  push(Tf("notify.recvfile.title", name), Tf("notify.recvfile.body", humanSize(bytes), shortPath(path)));
}

void Notifier::DeviceJoined(const std::string& name) {
  pushImportant(Notice{[name] { return Tf("notify.joined.title", name); }, [] { return T("notify.joined.body"); }, ""});
}

void Notifier::Warn(const std::string& text) {
  Warn([text] { return text; }, "");
}

void Notifier::Error(const std::string& text) {
  Error([text] { return text; });
}

void Notifier::Warn(Words text, std::string_view cause) {
  pushImportant(Notice{[] { return T("notify.warn.title"); }, std::move(text), std::string(cause)});
}

void Notifier::Error(Words text) {
  pushImportant(Notice{[] { return T("notify.error.title"); }, std::move(text), ""});
}

void Notifier::SendAsk(const tandril::SendAsk& ask) {
  // Only the number is copied, since the request may be gone when the text is made again.
  const int64_t total = ask.Total;
  pushImportant(Notice{[] { return T("notify.ask.title"); }, [total] { return Tf("notify.ask.file", humanSize(total)); },
                       std::string(kCauseAsk)});
}

void Notifier::HiddenToTray() { push(T("notify.hidden.title"), T("notify.hidden.body")); }

std::shared_ptr<Notifier> NewNotifier(toolkit::App& app, bool enabled) {
  toolkit::Notices* notices = &app.GetNotices();
  // The notices live as long as the application, which outlives every notice sent.
  return std::make_shared<Notifier>(
      Notifier::reportsFailures{}, Notifier::ShowOrFailFunc([notices](const std::string& title, const std::string& body, std::function<void()> failed) {
        // Without a failure callback the notice is sent plainly. With one, the error itself is not
        // passed on, just the fact that the notice failed.
        if (!failed) return notices->Send(title, body);
        notices->Send(title, body, [failed](const base::Error&) { failed(); });
      }),
      enabled, app.Clock());
}

}  // namespace tandril

// The activity log (in memory, newest first), its dialog, the log-file viewer and the
// diagnostics export.
#include <ctime>
#include <fstream>

#include "base/format.h"
#include "base/pathutf8.h"
#include "client/core/crashlog.h"
#include "client/core/i18n.h"
#include "client/services/diag.h"
#include "client/shell/ui.h"
#include "client/ui/ui_layout.h"
#include "toolkit/app.h"
#include "toolkit/dialog.h"
#include "toolkit/entry.h"
#include "toolkit/layouts.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace tandril {

namespace {
// Parts the mark from the text inside one log entry; pushMarked writes it and splitActivity cuts
// at it.
constexpr char kUnitSep = '\x1f';

// Local time with leading zeros, such as "09:05".
std::string hhmm(base::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return base::Sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
}

// At most the last maxBytes of the file; none when it cannot be opened. `cut` tells that
// the file holds more before what was read.
std::optional<std::string> readEnd(const std::filesystem::path& path, size_t maxBytes, bool& cut) {
  cut = false;
  std::error_code ec;
  // Turns away folders and other special files; the error code form reports a failure as false and
  // does not throw.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  // Opening at the end makes tellg give the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::streamoff from = 0;
  // With 1000 bytes and a limit of 100, reading starts at offset 899 and takes 101 bytes. The
  // offset cannot go below 0, because the size exceeds the limit here.
  if (size > std::streamoff(maxBytes)) {
    // One byte more: when it is a line feed, the first line read is whole.
    from = size - std::streamoff(maxBytes) - 1;
    cut = true;
  }
  std::string out(size_t(size - from), '\0');
  in.seekg(from);
  in.read(out.data(), std::streamsize(out.size()));
  // Fewer bytes than planned may arrive when the file shrinks meanwhile; the unread zero bytes are
  // cut off.
  out.resize(size_t(in.gcount()));
  return out;
}
}  // namespace

// Cuts at the first separator, so a further one inside the text stays in the text. An entry
// without a separator is shown whole under the "info" mark.
ActivityLine splitActivity(const std::string& entry) {
  const size_t at = entry.find(kUnitSep);
  if (at == std::string::npos) return {"info", entry};
  return {entry.substr(0, at), entry.substr(at + 1)};
}

MarkIcon markIcon(std::string_view mark) {
  if (mark == "up") return {toolkit::ThemeIcon("upload"), "primary"};
  if (mark == "down") return {toolkit::ThemeIcon("download"), "success"};
  if (mark == "warn") return {toolkit::ThemeIcon("warning"), "error"};
  // Reached by "info" and by any mark not known above, so a new mark still gets an icon.
  return {toolkit::ThemeIcon("info"), "placeholder"};
}

std::shared_ptr<toolkit::Label> hintLabelText(const std::string& text) {
  auto l = toolkit::NewLabel(text);
  l->wrapping = toolkit::Wrapping::kWord;
  l->importance = toolkit::Importance::kLow;
  return l;
}

std::shared_ptr<toolkit::Label> hintLabel(std::string_view key) { return hintLabelText(T(key)); }

// Works on views into the text read, copying only the lines that are kept. When the file cannot be
// read, the tail is returned as it was built.
LogTail readLogTail(const std::filesystem::path& path, size_t maxLines, size_t maxBytes) {
  LogTail tail;
  bool cut = false;
  auto text = readEnd(path, maxBytes, cut);
  if (!text) return tail;
  std::string_view s = *text;
  // A cut read may begin inside a line: start after its end.
  if (cut) {
    const size_t nl = s.find('\n');
    // With no line feed, or only one at the very end, the fragment is kept, since skipping it
    // would leave nothing to show.
    if (nl != std::string_view::npos && nl + 1 < s.size()) s = s.substr(nl + 1);
  }
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // A file holding nothing but line feeds ends up here as well and counts as empty.
  if (s.empty()) {
    tail.state = LogTail::Empty;
    return tail;
  }
  std::vector<std::string_view> all;
  // Blank lines between others count as lines. The last piece has no line feed after it, as those
  // at the end were removed.
  for (size_t pos = 0;;) {
    const size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      all.push_back(s.substr(pos));
      break;
    }
    all.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // With 1000 lines and a limit of 200, the loop runs from index 800 to 999.
  const size_t n = std::min(all.size(), maxLines);
  for (size_t i = all.size() - n; i < all.size(); i++) {
    // The line feed goes before each line but the first, so the text ends without one.
    if (i > all.size() - n) tail.text += '\n';
    tail.text += all[i];
  }
  // The number of lines kept, which the viewer's header states, not the number in the file.
  tail.lines = n;
  tail.state = LogTail::Lines;
  return tail;
}

// Builds an entry such as "up", the separator, then "09:05  text". The time is fixed here, when
// the entry is pushed, not when the dialog shows it.
void UI::pushMarked(std::string_view mark, const std::string& text) {
  std::string entry;
  // The 8 covers the separator, five characters of time and two spaces.
  entry.reserve(mark.size() + text.size() + 8);
  entry.append(mark);
  entry.push_back(kUnitSep);
  entry += hhmm(clock.WallNow());
  entry += "  ";
  entry += text;
  logs.insert(logs.begin(), std::move(entry));
  // The newest entry is in front, so shrinking the list drops the oldest.
  if (logs.size() > size_t(kActivityMax)) logs.resize(kActivityMax);
}

// Lets a background task log: the list is changed on the main thread, and the text is dropped if
// the UI is gone by then.
void UI::pushLogAsync(const std::string& text) {
  auto w = weak();
  app.RunOnMain([w, text] {
    if (auto ui = w.lock()) ui->pushLog(text);
  });
}

// The rows are built from the log as it stands at opening. Returns null when there is no main
// window.
std::shared_ptr<toolkit::Dialog> UI::showActivity() {
  if (!win) return nullptr;
  std::vector<toolkit::ObjectPtr> rows;
  for (const auto& entry : logs) {
    ActivityLine line = splitActivity(entry);
    MarkIcon mi = markIcon(line.mark);
    // One entry, one line: a line break in a name shows as it does in the rows.
    auto label = toolkit::NewLabel(oneLine(line.text));
    label->wrapping = toolkit::Wrapping::kWord;
    rows.push_back(toolkit::NewBorder(nullptr, nullptr, toolkit::NewIcon(mi.icon, mi.colorName), nullptr, {label}));
  }
  if (rows.empty()) rows.push_back(hintLabel("ui.activity.empty"));
  auto scroll = toolkit::NewVScroll(toolkit::NewVBox(std::move(rows)));
  scroll->SetMinSize({480, 380});
  auto d = toolkit::ShowCustom(T("ui.recent"), T("ui.close"), scroll, *win);
  d->Resize({540, 480});
  return d;
}

// Uses the main window when none is given and returns null when there is neither. A missing or
// empty log gets a plain message in place of the viewer.
std::shared_ptr<toolkit::Dialog> UI::showLogViewer(std::shared_ptr<toolkit::Window> over) {
  if (!over) over = win;
  if (!over) return nullptr;
  const std::filesystem::path path = LogPath();
  LogTail tail = readLogTail(path);
  if (tail.state == LogTail::Missing)
    return toolkit::ShowInformation(T("ui.log"), Tf("ui.logmissing", base::PathToUTF8(path)), *over);
  if (tail.state == LogTail::Empty) return toolkit::ShowInformation(T("ui.log"), T("ui.logempty"), *over);
  auto entry = toolkit::NewMultiLineEntry();
  entry->SetText(tail.text);
  auto header = hintLabelText(Tn("ui.logtail", int(tail.lines), base::PathToUTF8(path)));
  auto w = weak();
  // The buttons hold weak pointers, so an open dialog's callbacks do not keep the window or the UI
  // alive.
  std::weak_ptr<toolkit::Window> ow = over;
  auto reveal = toolkit::NewButton(T("ui.logreveal"), [w, ow, path] {
    if (auto ui = w.lock()) ui->reveal(path, ow.lock());
  });
  auto diag = toolkit::NewButton(T("ui.diag"), [w, ow] {
    if (auto ui = w.lock()) ui->exportDiagnostics(ow.lock());
  });
  auto buttons = toolkit::NewHBox({reveal, diag});
  auto d = toolkit::ShowCustom(T("ui.log"), T("ui.close"), toolkit::NewBorder(header, buttons, nullptr, nullptr, {entry}),
                               *over);
  d->Resize({560, 420});
  return d;
}

// The export runs on a background task and its result comes back to the main thread, where the
// windows are touched.
void UI::exportDiagnostics(std::shared_ptr<toolkit::Window> over) {
  auto w = weak();
  std::weak_ptr<toolkit::Window> ow = over ? over : win;
  auto fn = exportFn ? exportFn : [] { return ExportDiagnostics(); };
  // Taken as a pointer because the UI may be gone when the task ends; the app itself must outlive
  // the task.
  toolkit::App* a = &app;
  go("导出诊断", [w, ow, a, fn] {
    auto r = fn();
    a->RunOnMain([w, ow, r] {
      auto ui = w.lock();
      if (!ui) return;
      // The window it was asked from, or the main window when that one has closed.
      std::shared_ptr<toolkit::Window> over = ow.lock();
      if (!over || over->Closed()) over = ui->win;
      if (!r) {
        if (over) toolkit::ShowError(Tf("ui.diag.fail", r.error().Text()), *over);
        return;
      }
      // The dialog says the folder is open only when it is.
      const std::string path = base::PathToUTF8(*r);
      // The answer from reveal comes in a later turn of the main thread, and the window may close
      // in between, so it is looked up anew.
      std::weak_ptr<toolkit::Window> ow2 = over;
      // Passing a callback turns off reveal's own failure message, so the user gets one dialog
      // either way.
      ui->reveal(*r, over, [w, ow2, path](bool shown) {
        auto ui = w.lock();
        if (!ui) return;
        std::shared_ptr<toolkit::Window> over = ow2.lock();
        if (!over || over->Closed()) over = ui->win;
        if (over) toolkit::ShowInformation(T("ui.diag"), Tf(shown ? "ui.diag.ok" : "ui.diag.saved", path), *over);
      });
    });
  });
}

void UI::reveal(const std::filesystem::path& p, std::shared_ptr<toolkit::Window> over,
                std::function<void(bool shown)> then) {
  auto w = weak();
  std::weak_ptr<toolkit::Window> ow = over;
  toolkit::App* a = &app;
  // A caller that passes no callback cannot tell the user about a failure, so reveal does it here.
  const bool tellHere = !then;
  // Moves to the main thread first, so it may be called from a background thread. Once the UI is
  // gone, then is not called.
  auto done = [w, ow, a, p, then, tellHere](bool shown) {
    a->RunOnMain([w, ow, p, then, tellHere, shown] {
      auto ui = w.lock();
      if (!ui) return;
      if (!shown) Logf("没有能打开文件夹的程序: %s", base::PathToUTF8(p));
      if (!shown && tellHere) {
        std::shared_ptr<toolkit::Window> over = ow.lock();
        if (!over || over->Closed()) over = ui->win;
        if (over) toolkit::ShowInformation(T("ui.logreveal"), Tf("ui.reveal.fail", base::PathToUTF8(p)), *over);
      }
      if (then) then(shown);
    });
  };
  // revealFn, when set, takes the file manager's place and must report through the same callback,
  // or then never runs.
  if (revealFn)
    revealFn(p, done);
  else
    revealInFileManager(p, done);
}

}  // namespace tandril

#include "platform/folderdialog.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>

#include "base/process.h"

namespace platform {

namespace {
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  const size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}
}  // namespace

FolderDialog* FolderDialog::System() {
#ifdef _WIN32
  // Wine's PowerShell is a stub that runs no script and prints nothing, which would read as
  // a cancelled dialog: there the toolkit's dialog is the one to show.
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
  }();
  if (wine) return nullptr;
  static PowerShellFolderDialog d;
  return &d;
#else
  return nullptr;
#endif
}

std::string psQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // PowerShell ends a single-quoted string at ' and at U+2018-U+201B (E2 80 98-9B).
    const bool typographic = s.compare(i, 2, "\xE2\x80") == 0 && i + 2 < s.size() &&
                             uint8_t(s[i + 2]) >= 0x98 && uint8_t(s[i + 2]) <= 0x9B;
    const size_t n = typographic ? 3 : 1;
    const std::string_view c = s.substr(i, n);
    out += c;
    if (typographic || c == "'") out += c;
    i += n - 1;
  }
  return out;
}

std::string folderDialogScript(const std::string& start, const std::string& title) {
  std::string s = "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; ";
  s += "Add-Type -AssemblyName System.Windows.Forms; ";
  s += "$d = New-Object System.Windows.Forms.FolderBrowserDialog; ";
  s += "$d.Description = '" + psQuote(title) + "'; ";
  s += "$d.ShowNewFolderButton = $true; ";
  if (!start.empty()) s += "$d.SelectedPath = '" + psQuote(start) + "'; ";
  s += "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { Write-Output $d.SelectedPath } "
       "else { Write-Output '<cancel>' }";
  return s;
}

FolderChoice parseFolderDialogOutput(std::string_view out) {
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  std::string path = trimSpace(out);
  if (path.empty() || path == "<cancel>") return {};
  return {std::move(path), true};
}

base::Result<FolderChoice> PowerShellFolderDialog::Pick(const std::string& start, const std::string& title) {
  base::Command c;
  c.args = {program_, "-NoProfile", "-NonInteractive", "-STA", "-ExecutionPolicy", "Bypass", "-Command",
            folderDialogScript(start, title)};
  c.out = base::Output::Capture();
  c.err = base::Output::Stdout();
  auto p = base::Process::Start(c);
  // Nothing was printed: the start error is the reason.
  if (!p.ok()) return p.error();
  base::ExitStatus st = p->Wait();
  if (!st.Success()) return base::Errorf(trimSpace(p->Out()));
  return parseFolderDialogOutput(p->Out());
}

void FakeFolderDialog::Answer(base::Result<FolderChoice> r) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = std::move(r);
}

std::vector<FakeFolderDialog::Call> FakeFolderDialog::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

base::Result<FolderChoice> FakeFolderDialog::Pick(const std::string& start, const std::string& title) {
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back({start, title});
  return answer_;
}

}  // namespace platform

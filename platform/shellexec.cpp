/*
 * Refuses to open anything where there is no Windows shell, and supplies a fake shell for tests on
 * every platform. The fake's Open records the call, runs the hook and then returns the stored
 * answer. One mutex guards the answer, the call list and the hook, and it is released while the
 * hook runs.
 */
#include "platform/shellexec.h"

#include <cerrno>

namespace platform {

#ifndef _WIN32
namespace {

// "No application is associated with the file": the shell's answer for a type it cannot open.
constexpr int64_t kSeErrNoAssoc = 31;

class SystemShellExec : public ShellExec {
 public:
  ShellExecResult Open(const std::string&, const std::filesystem::path& file, const std::string&, int) override {
    if (file == kScreenClipURI) return {kSeErrNoAssoc, ENOEXEC, "the screen-clip tool is not available on this system"};
    return {kSeErrNoAssoc, ENOEXEC, "a Windows installer cannot run on this system"};
  }
};

}  // namespace

ShellExec& ShellExec::System() {
  static SystemShellExec s;
  return s;
}
#endif

void FakeShellExec::Answer(ShellExecResult r) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = std::move(r);
}

std::vector<FakeShellExec::Call> FakeShellExec::Calls() const {
  std::lock_guard<std::mutex> l(mu_);
  return calls_;
}

ShellExecResult FakeShellExec::Open(const std::string& verb, const std::filesystem::path& file,
                                    const std::string& params, int show) {
  std::function<void(const Call&)> hook;
  Call call{verb, file, params, show};
  {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(call);
    // The hook is copied so that it can run without the lock: std::mutex is not recursive, and a
    // hook that calls Calls or Answer on this fake would otherwise deadlock.
    hook = onOpen_;
  }
  if (hook) hook(call);
  // The answer is read after the hook, so an Answer made inside the hook already applies to this
  // call.
  std::lock_guard<std::mutex> l(mu_);
  return answer_;
}

void FakeShellExec::OnOpen(std::function<void(const Call&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  onOpen_ = std::move(fn);
}

std::function<void(const FakeShellExec::Call&)> PlayScreenClip(WinClipboard& clip, base::Bytes png) {
  // The clipboard is held by reference and must outlive the returned function. The PNG is owned by
  // the function and not used up, so repeated calls place the same bytes.
  return [&clip, png = std::move(png)](const FakeShellExec::Call& call) {
    if (call.file != kScreenClipURI) return;
    const ClipFormat f = clip.RegisterClipboardFormatW(u"PNG");
    // Registering comes first, so a failure leaves the clipboard unopened. Once it is opened, it
    // is closed even when emptying it fails.
    if (f == 0 || !clip.OpenClipboard()) return;
    if (clip.EmptyClipboard()) SetClipboardBytes(clip, f, png);
    clip.CloseClipboard();
  };
}

}  // namespace platform

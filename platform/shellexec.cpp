#include "platform/shellexec.h"

#include <cerrno>

namespace platform {

namespace {

// "No application is associated with the file": the shell's answer for a type it cannot open.
constexpr int64_t kSeErrNoAssoc = 31;

class SystemShellExec : public ShellExec {
 public:
  ShellExecResult Open(const std::string&, const std::filesystem::path&, const std::string&, int) override {
    return {kSeErrNoAssoc, ENOEXEC, "a Windows installer cannot run on this system"};
  }
};

}  // namespace

ShellExec& ShellExec::System() {
  static SystemShellExec s;
  return s;
}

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
  std::lock_guard<std::mutex> l(mu_);
  calls_.push_back({verb, file, params, show});
  return answer_;
}

}  // namespace platform

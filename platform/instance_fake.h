#pragma once
// Instances inside one process: a name is held while its hold lives; a later claim calls the
// holder's onRaise at once, on the caller's thread.
#include <map>
#include <mutex>

#include "platform/instance.h"

namespace platform {

class FakeInstances : public Instances {
 public:
  base::Result<InstanceClaim> Claim(const std::string& name, std::function<void()> onRaise,
                                    const std::filesystem::path& profile) override;
  // Claims of a held name answered so far.
  int Raised() const;

 private:
  struct state {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::function<void()>>> held;
    int raised = 0;
  };
  std::shared_ptr<state> s_ = std::make_shared<state>();
};

}  // namespace platform

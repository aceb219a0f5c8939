/*
 * Claims share one mutex-guarded map from name to callback; destroying a hold takes its name out
 * again, so the next claim of it gets a hold.
 */
#include "platform/instance_fake.h"

namespace platform {

namespace {
class fakeHold : public InstanceHold {
 public:
  fakeHold(std::function<void()> release) : release_(std::move(release)) {}
  ~fakeHold() override { release_(); }

 private:
  std::function<void()> release_;
};
}  // namespace

base::Result<InstanceClaim> FakeInstances::Claim(const std::string& name, std::function<void()> onRaise,
                                                 const std::filesystem::path&) {
  std::shared_ptr<std::function<void()>> holder;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    auto it = s_->held.find(name);
    if (it == s_->held.end()) {
      s_->held[name] = std::make_shared<std::function<void()>>(std::move(onRaise));
      // Weak, so a hold that outlives its FakeInstances skips the erase.
      std::weak_ptr<state> w = s_;
      return InstanceClaim{std::make_unique<fakeHold>([w, name] {
        if (auto s = w.lock()) {
          std::lock_guard<std::mutex> l(s->mu);
          s->held.erase(name);
        }
      })};
    }
    holder = it->second;
    s_->raised++;
  }
  // Runs after the mutex is released, so onRaise may itself call Claim or Raised; the shared
  // pointer keeps it alive if the hold goes meanwhile.
  if (*holder) (*holder)();
  return InstanceClaim{};
}

int FakeInstances::Raised() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->raised;
}

}  // namespace platform

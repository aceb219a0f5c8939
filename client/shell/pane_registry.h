#pragma once
// The pane of one kind installed on each UI, held weakly: a pane lives as long as the UI's
// hooks hold it. Entries of panes that are gone are dropped when a new one is put.
#include <map>
#include <memory>
#include <mutex>

namespace tandril {

class UI;

template <class T>
class paneRegistry {
 public:
  std::shared_ptr<T> find(const UI& ui) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = panes_.find(&ui);
    return it == panes_.end() ? nullptr : it->second.lock();
  }
  void put(const UI& ui, const std::shared_ptr<T>& p) {
    std::lock_guard<std::mutex> l(mu_);
    prune();
    panes_[&ui] = p;
  }
  // The pane on ui, made by make(ui) when there is none.
  template <class Make>
  std::shared_ptr<T> findOrMake(UI& ui, Make make) {
    std::lock_guard<std::mutex> l(mu_);
    prune();
    std::weak_ptr<T>& slot = panes_[&ui];
    if (auto p = slot.lock()) return p;
    std::shared_ptr<T> p = make(ui);
    slot = p;
    return p;
  }

 private:
  void prune() {
    for (auto it = panes_.begin(); it != panes_.end();) it = it->second.expired() ? panes_.erase(it) : std::next(it);
  }
  mutable std::mutex mu_;
  std::map<const UI*, std::weak_ptr<T>> panes_;
};

}  // namespace tandril

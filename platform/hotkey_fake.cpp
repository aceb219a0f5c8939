#include "platform/hotkey_fake.h"

#include <atomic>

namespace platform {

namespace {
// Fake thread ids stay apart from the system ports' small numbers.
std::atomic<uint32_t> nextFakeID{0x10000};
uint32_t plain(uint32_t modifiers) { return modifiers & ~MOD_NOREPEAT; }
}  // namespace

FakeHotkeyPort::FakeHotkeyPort() : tid_(nextFakeID.fetch_add(1)) {}

void FakeHotkeyPort::Occupy(uint32_t modifiers, uint32_t vk) {
  std::lock_guard<std::mutex> l(mu_);
  occupied_.insert({plain(modifiers), vk});
}

bool FakeHotkeyPort::Press(uint32_t modifiers, uint32_t vk) {
  std::unique_lock<std::mutex> l(mu_);
  for (const auto& [id, combo] : regs_) {
    if (combo.first != plain(modifiers) || combo.second != vk) continue;
    queue_.push_back({WM_HOTKEY, uint64_t(id), 0});
    l.unlock();
    cv_.notify_all();
    return true;
  }
  return false;
}

std::map<int, std::pair<uint32_t, uint32_t>> FakeHotkeyPort::Registered() const {
  std::lock_guard<std::mutex> l(mu_);
  return regs_;
}

std::vector<FakeHotkeyPort::Attempt> FakeHotkeyPort::Attempts() const {
  std::lock_guard<std::mutex> l(mu_);
  return attempts_;
}

std::vector<KeyInput> FakeHotkeyPort::Inputs() const {
  std::lock_guard<std::mutex> l(mu_);
  return inputs_;
}

void FakeHotkeyPort::OnInput(std::function<void(const std::vector<KeyInput>&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  onInput_ = std::move(fn);
}

HotkeyStatus FakeHotkeyPort::RegisterHotKey(int id, uint32_t modifiers, uint32_t vk) {
  std::lock_guard<std::mutex> l(mu_);
  attempts_.push_back({id, modifiers, vk});
  const std::pair<uint32_t, uint32_t> combo{plain(modifiers), vk};
  bool taken = occupied_.count(combo) > 0 || regs_.count(id) > 0;
  for (const auto& [other, c] : regs_) taken = taken || c == combo;
  if (taken) return {false, ERROR_HOTKEY_ALREADY_REGISTERED, "Hot key is already registered."};
  regs_[id] = combo;
  return {true, 0, {}};
}

bool FakeHotkeyPort::UnregisterHotKey(int id) {
  std::lock_guard<std::mutex> l(mu_);
  return regs_.erase(id) > 0;
}

int FakeHotkeyPort::GetMessageW(HotkeyMsg& out) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return !queue_.empty(); });
  out = queue_.front();
  queue_.pop_front();
  return out.message == WM_QUIT ? 0 : 1;
}

void FakeHotkeyPort::push(HotkeyMsg m) {
  {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(m);
  }
  cv_.notify_all();
}

bool FakeHotkeyPort::PostThreadMessageW(uint32_t threadID, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (threadID != tid_) return false;
  push({message, wparam, lparam});
  return true;
}

uint32_t FakeHotkeyPort::SendInput(std::span<const KeyInput> inputs) {
  std::vector<KeyInput> batch(inputs.begin(), inputs.end());
  std::function<void(const std::vector<KeyInput>&)> fn;
  {
    std::lock_guard<std::mutex> l(mu_);
    inputs_.insert(inputs_.end(), batch.begin(), batch.end());
    fn = onInput_;
  }
  if (fn) fn(batch);
  return uint32_t(batch.size());
}

}  // namespace platform

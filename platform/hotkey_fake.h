#pragma once
// An in-process hotkey port for tests: combinations another program holds, presses of
// registered combinations, and a record of the injected input.
#include <condition_variable>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/hotkey.h"

namespace platform {

class FakeHotkeyPort : public HotkeyPort {
 public:
  FakeHotkeyPort();

  // ---- test controls; any thread ----
  // Another program holds the combination (modifiers without MOD_NOREPEAT).
  void Occupy(uint32_t modifiers, uint32_t vk);
  // The user presses the combination: a WM_HOTKEY for the id registered with it.
  // False when nothing is registered for it.
  bool Press(uint32_t modifiers, uint32_t vk);
  // id → (modifiers, vk) of what is registered now.
  std::map<int, std::pair<uint32_t, uint32_t>> Registered() const;
  // Every RegisterHotKey call, in order: (id, modifiers, vk).
  struct Attempt {
    int id;
    uint32_t modifiers;
    uint32_t vk;
  };
  std::vector<Attempt> Attempts() const;
  std::vector<KeyInput> Inputs() const;
  // Called after each SendInput with its inputs (outside the port's lock).
  void OnInput(std::function<void(const std::vector<KeyInput>&)> fn);

  // ---- HotkeyPort ----
  uint32_t ThreadID() const override { return tid_; }
  HotkeyStatus RegisterHotKey(int id, uint32_t modifiers, uint32_t vk) override;
  bool UnregisterHotKey(int id) override;
  int GetMessageW(HotkeyMsg& out) override;
  bool PostThreadMessageW(uint32_t threadID, uint32_t message, uint64_t wparam, int64_t lparam) override;
  uint32_t SendInput(std::span<const KeyInput> inputs) override;

 private:
  void push(HotkeyMsg m);
  const uint32_t tid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<HotkeyMsg> queue_;
  std::set<std::pair<uint32_t, uint32_t>> occupied_;
  std::map<int, std::pair<uint32_t, uint32_t>> regs_;
  std::vector<Attempt> attempts_;
  std::vector<KeyInput> inputs_;
  std::function<void(const std::vector<KeyInput>&)> onInput_;
};

}  // namespace platform

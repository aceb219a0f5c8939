#pragma once
// The transmit gate: decides per captured frame whether it is sent at all. "always"
// passes every frame, "manual" what the Enter key has switched on, "vad" what the voice
// activity detector calls speech.
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "audio/interactive.h"
#include "audio/vad.h"

namespace voice {

using GateMode = std::string;
inline const GateMode kGateVAD = "vad";
inline const GateMode kGateManual = "manual";
inline const GateMode kGateAlways = "always";

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // "manual" and "always" as written; anything else is the "vad" gate.
  explicit Gate(const GateMode& mode);

  const GateMode& Mode() const { return mode_; }
  // Called on the capture device's thread for every frame.
  bool Allow(std::span<const int16_t> frame);
  std::string Describe() const;
  // Flips the manual switch; returns the new state.
  bool Toggle();
  // For "manual": prints the instructions and starts the keyboard task, which reads
  // lines from c.in: Enter toggles, "q" ends the process through exitFn(0); the end of
  // input ends the task and freezes the switch. Other modes: nothing. The gate must be
  // owned by a shared_ptr (NewGate); c must outlive the task.
  void WatchKeyboard(Console& c, std::function<void(int)> exitFn = nullptr);
  // The detector's savings line for "vad" once it has judged a frame; else empty.
  std::string Report() const;
  // The detector of a "vad" gate, else null.
  VAD* vad() { return vad_.get(); }

 private:
  GateMode mode_;
  std::unique_ptr<VAD> vad_;
  std::atomic<bool> open_{false};
};

std::shared_ptr<Gate> NewGate(const GateMode& mode);

}  // namespace voice

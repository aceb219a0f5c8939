/*
 * Decides for each captured frame whether it may be sent, in a mode fixed at construction. Allow
 * either answers outright, reads the atomic switch or asks the detector, while the keyboard task
 * flips that switch through Toggle. Report turns the detector's counts into a line of text.
 */
#include "audio/gate.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "base/format.h"
#include "base/task.h"
#include "base/utf.h"

namespace voice {

namespace {

void exitNow(int code) {
  // _Exit skips the flushing that a normal exit does, so buffered C output is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

Gate::Gate(const GateMode& mode)
    : mode_(mode == kGateManual || mode == kGateAlways ? mode : kGateVAD) {
  // Allow uses vad_ unchecked in this mode, so it must be set here.
  if (mode_ == kGateVAD) vad_ = std::make_unique<VAD>(3.5, 25);
}

std::shared_ptr<Gate> NewGate(const GateMode& mode) { return std::make_shared<Gate>(mode); }

bool Gate::Allow(std::span<const int16_t> frame) {
  if (mode_ == kGateAlways) return true;
  if (mode_ == kGateManual) return open_.load();
  return vad_->Update(frame);
}

std::string Gate::Describe() const {
  if (mode_ == kGateAlways) return "常开(一直传输,会持续占用流量)";
  if (mode_ == kGateManual) return "手动开关麦(按回车切换,默认闭麦)";
  return "自动静音检测(不说话时不发包)";
}

bool Gate::Toggle() {
  // Load and store are separate steps, which suits one caller at a time, such as the keyboard
  // task.
  bool now = !open_.load();
  open_.store(now);
  return now;
}

void Gate::WatchKeyboard(Console& c, std::function<void(int)> exitFn) {
  if (mode_ != kGateManual) return;
  const std::string& r = ruleLine;
  c.out << "\n" << r << "\n  当前:🔇 闭麦(不传输,不占流量)\n  按【回车】开麦 / 闭麦,输入 q 回车退出\n" << r << "\n";
  c.out.flush();
  if (!exitFn) exitFn = exitNow;
  Console* cp = &c;
  // The captured shared_ptr keeps the gate alive for as long as the task runs.
  base::Go("键盘", [self = shared_from_this(), cp, exitFn] {
    while (auto line = cp->in.ReadLine()) {
      std::string cmd(base::TrimSpace(base::ToLower(*line)));
      if (cmd == "q") {
        cp->out << "正在退出…\n";
        cp->out.flush();
        exitFn(0);
        return;
      }
      cp->out << (self->Toggle() ? "  🎤 已开麦 —— 正在传输(再按回车闭麦)\n" : "  🔇 已闭麦 —— 停止传输,流量归零\n");
      cp->out.flush();
    }
  });
}

std::string Gate::Report() const {
  if (mode_ != kGateVAD || !vad_) return "";
  VADStats s = vad_->Snapshot();
  if (s.Frames == 0) return "";
  // Counts 214 bytes per skipped frame: 10000 frames give 2140000 / 1048576, shown as 2.0 MB.
  double mb = double(s.Skipped) * 214 / 1024 / 1024;
  return base::Sprintf("[静音检测] 已跳过 %d/%d 帧,省下约 %.1f MB", s.Skipped, s.Frames, mb);
}

}  // namespace voice

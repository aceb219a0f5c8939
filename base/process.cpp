/*
 * Implements the handle side of Process, and the Run helpers, on top of the shared State. Waiting
 * goes through State::WaitFor, which sleeps until a condition on the state holds, the context ends
 * or the deadline passes; the other methods read the state or send a signal. A default-constructed
 * Process has no State, so methods test s_ before using it.
 */
#include "base/process.h"

#include <mutex>

#include "base/process_state.h"

namespace base {

std::string ExitStatus::Text() const {
  if (signal != 0) return "signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

bool Process::State::WaitFor(const std::function<bool()>& pred, const Context& ctx,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  // pred runs with m held, so it must not lock m itself. One waiter joins both lists before the
  // first test, so a change made after that test finds it registered.
  Waiter w;
  {
    std::lock_guard<std::mutex> l(m);
    waiters.Add(&w);
  }
  ctx.AddWaiter(&w);
  bool ok = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(m);
      if (pred()) {
        ok = true;
        break;
      }
    }
    // Tested after pred, so a child that has already ended wins over a cancelled context.
    if (ctx.Done()) break;
    if (!deadline) {
      w.Wait();
    } else if (!w.WaitUntil(*deadline) && std::chrono::steady_clock::now() >= *deadline) {
      // One last test, for a change that came in just as time ran out.
      std::lock_guard<std::mutex> l(m);
      ok = pred();
      break;
    }
  }
  // w lives on this stack, so it must leave both lists before the return.
  ctx.RemoveWaiter(&w);
  std::lock_guard<std::mutex> l(m);
  waiters.Remove(&w);
  return ok;
}

pid_t Process::Pid() const { return s_ ? s_->pid : -1; }

bool Process::Running() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> l(s_->m);
  return !s_->reaped;
}

Result<ExitStatus> Process::Wait(const Context& ctx) const {
  if (!s_) return Errorf("wait: no process");
  State& s = *s_;
  // The exit alone is not enough: the reader may still be appending output. With no deadline
  // given, false means the context ended.
  if (!s.WaitFor([&] { return s.reaped && s.io_done; }, ctx)) return ctx.Err();
  std::lock_guard<std::mutex> l(s.m);
  return s.status;
}

ExitStatus Process::Wait() const { return Wait(Context::Background()).value_or(ExitStatus{}); }

std::optional<ExitStatus> Process::Wait(Duration timeout, Clock& clock) const {
  if (!s_) return std::nullopt;
  if (&clock == &Clock::Real()) {
    // Real time needs no timer: wait on the condition directly.
    State& s = *s_;
    if (!s.WaitFor([&] { return s.reaped && s.io_done; }, Context::Background(),
                   std::chrono::steady_clock::now() + timeout))
      return std::nullopt;
    std::lock_guard<std::mutex> l(s.m);
    return s.status;
  }
  // The timeout must run on the given clock, so a context carries it instead of a steady_clock
  // deadline.
  const Context ctx = Context::WithTimeout(Context::Background(), timeout, clock);
  Result<ExitStatus> r = Wait(ctx);
  ctx.Cancel();
  if (!r) return std::nullopt;
  return *r;
}

bool Process::Kill() const { return s_ && s_->Signal(kKillSignal); }
bool Process::Terminate() const { return s_ && s_->Signal(kTerminateSignal); }

std::string Process::Out() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> l(s_->m);
  return s_->out;
}

std::string Process::Err() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> l(s_->m);
  return s_->err;
}

Result<RunResult> Run(Command cmd, Duration timeout, Clock& clock) {
  cmd.out = Output::Capture();
  if (cmd.err.kind != Output::Kind::kStdout) cmd.err = Output::Capture();
  Result<Process> p = Process::Start(cmd);
  if (!p) return p.error();
  std::optional<ExitStatus> st = p->Wait(timeout, clock);
  if (!st) {
    p->Kill();
    // The child is gone at once; a descendant may still hold the pipes, so stop reading.
    Process::State& s = *p->s_;
    s.WaitFor([&] { return s.reaped; }, Context::Background());
    s.StopReader();
    s.WaitFor([&] { return s.io_done; }, Context::Background());
    return Error::Wrap(cmd.args[0] + ": process timed out", kRunTimeout);
  }
  return RunResult{st->code, p->Out(), p->Err()};
}

Result<RunResult> Run(std::vector<std::string> args, Duration timeout, Clock& clock) {
  Command cmd;
  cmd.args = std::move(args);
  return Run(std::move(cmd), timeout, clock);
}

}  // namespace base

#pragma once
// Child processes started from an argument vector (never through a shell), with a timed,
// cancellable wait and signals that can never reach a reused process id.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Where a child's standard output or error goes.
struct Output {
  enum class Kind { kNull, kInherit, kCapture, kFile, kStdout };
  Kind kind = Kind::kNull;
  std::string path;     // kFile
  bool append = false;  // kFile: append, else truncate

  static Output Null() { return {}; }
  static Output Inherit() { return {Kind::kInherit, {}, false}; }
  // Collected in memory; read with Process::Out/Err.
  static Output Capture() { return {Kind::kCapture, {}, false}; }
  // A file, created with mode 0600 when missing. Output and error naming the same file share it.
  static Output File(std::string path, bool append) { return {Kind::kFile, std::move(path), append}; }
  // For standard error only: the same place as standard output (combined output).
  static Output Stdout() { return {Kind::kStdout, {}, false}; }
};

struct Command {
  // args[0] is the program, looked up in PATH when it holds no '/'.
  std::vector<std::string> args;
  // Working folder of the child; empty keeps ours.
  std::string dir;
  // Variables added to our environment (replacing any of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // Standard input is always /dev/null.
  Output out;
  Output err;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, or 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal 9".
  std::string Text() const;
};

inline const Error kRunTimeout = Error::Sentinel("process timed out");

struct RunResult {
  int exit_code = -1;  // -1 when a signal ended the child
  std::string out;
  std::string err;
};

// Starts cmd with its output captured (its error as well, unless cmd.err is Output::Stdout,
// which combines both into `out`) and waits up to `timeout`. A non-zero exit is not an error;
// on timeout the child is killed and the error Is kRunTimeout.
Result<RunResult> Run(Command cmd, Duration timeout, Clock& clock = Clock::Real());
Result<RunResult> Run(std::vector<std::string> args, Duration timeout, Clock& clock = Clock::Real());

// A started child. Copies are handles to the same child; every method is thread-safe.
// The child is reaped in the background even when every handle is gone.
class Process {
 public:
  Process() = default;
  static Result<Process> Start(const Command& cmd);

  pid_t Pid() const;
  // True until the child has been reaped.
  bool Running() const;

  // Waits until the child has ended and its captured output is complete.
  ExitStatus Wait() const;
  // As Wait, giving up after `timeout` on `clock` (no value then; the child keeps running).
  std::optional<ExitStatus> Wait(Duration timeout, Clock& clock = Clock::Real()) const;
  // As Wait, giving up with the context's error when it ends first.
  Result<ExitStatus> Wait(const Context& ctx) const;

  // SIGKILL / SIGTERM, only while the child is unreaped; true when a signal was sent.
  bool Kill() const;
  bool Terminate() const;

  // Captured output so far (complete once Wait has returned a status).
  std::string Out() const;
  std::string Err() const;

  struct State;

 private:
  friend Result<RunResult> Run(Command, Duration, Clock&);
  explicit Process(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace base

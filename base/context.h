#pragma once
// Cancellation with a reason, deadlines, and child contexts that end with their parent
// (in the manner of Go's context package). Copies share one state.
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/waiter.h"

namespace base {

inline const Error kCanceled = Error::Sentinel("context canceled");
inline const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends when Cancel is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends with kDeadlineExceeded once `clock` reaches the deadline.
  static Context WithDeadline(const Context& parent, TimePoint deadline, Clock& clock = Clock::Real());
  static Context WithTimeout(const Context& parent, Duration d, Clock& clock = Clock::Real());

  // Ends this context and its children. The reason defaults to kCanceled; another
  // reason keeps its text and still matches kCanceled under Is. No effect on the
  // background context or on a context that has already ended.
  void Cancel(const Error& reason = Error()) const;

  bool Done() const;
  // No error while running; afterwards the reason it ended.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` of real time passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Used by Select.
  void AddWaiter(Waiter* w) const;
  void RemoveWaiter(Waiter* w) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;  // null for background
};

}  // namespace base

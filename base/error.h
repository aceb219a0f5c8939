#pragma once
// Errors as values: a text, an optional identity, and an optional wrapped cause.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// A fixed error value recognised by identity (like a Go sentinel error).
// Declare one as `inline const base::Error kAuth = base::Error::Sentinel("auth");`.
class Error {
 public:
  Error() = default;  // the "no error" value
  explicit Error(std::string text) : s_(std::make_shared<State>(State{std::move(text), nullptr, nullptr})) {}

  // A new identity with this text; copies of it compare equal under Is.
  static Error Sentinel(std::string text) {
    Error e(std::move(text));
    e.s_->id = e.s_.get();
    return e;
  }
  // Wrap `cause` with a new text (Go's fmt.Errorf("...: %w", cause)); Is walks to the cause.
  static Error Wrap(std::string text, const Error& cause) {
    Error e(std::move(text));
    if (cause) e.s_->cause = cause.s_;
    return e;
  }
  // Wrap with the text "<prefix>: <cause text>".
  static Error Wrapf(const std::string& prefix, const Error& cause) {
    return Wrap(prefix + ": " + cause.Text(), cause);
  }

  explicit operator bool() const { return s_ != nullptr; }
  const std::string& Text() const {
    static const std::string empty;
    return s_ ? s_->text : empty;
  }
  // True when this error or any error it wraps has the identity of `target`.
  bool Is(const Error& target) const {
    if (!target.s_ || !target.s_->id) return false;
    for (const State* p = s_.get(); p; p = p->cause.get())
      if (p->id == target.s_->id) return true;
    return false;
  }
  // The directly wrapped error, or no error.
  Error Unwrap() const {
    Error e;
    if (s_) e.s_ = s_->cause;
    return e;
  }

 private:
  struct State {
    std::string text;
    std::shared_ptr<State> cause;
    const void* id;  // identity for sentinels; null for plain errors
  };
  std::shared_ptr<State> s_;
};

inline Error Errorf(std::string text) { return Error(std::move(text)); }

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}                 // NOLINT: implicit on purpose
  Result(Error e) : v_(std::move(e)) {}             // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error, or no error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T d) const { return ok() ? std::get<0>(v_) : std::move(d); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

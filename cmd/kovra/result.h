// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kovra {

// An error value: a lower-case message without a final period. Wrapping keeps the inner
// message, so a wrapped error reads "prefix: inner message".
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  Error wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + ": " + message_);
    e.exitStatus_ = exitStatus_;
    return e;
  }

  // The exit status a run that ends with this error returns: 1, unless the error says
  // otherwise (`run` ends as a shell does when its command cannot be started).
  int exitStatus() const { return exitStatus_; }
  Error withExitStatus(int status) const {
    Error e = *this;
    e.exitStatus_ = status;
    return e;
  }

 private:
  std::string message_;
  int exitStatus_ = 1;
};

// Either a value or an Error. Operations that can fail return one of these; nothing throws
// across unit boundaries.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// The result of an operation that yields nothing but may fail. Success holds no error at all,
// only a null pointer, as the readers of every item return one for each member they read.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}
  Result(const Result& r) : error_(r.error_ ? std::make_unique<Error>(*r.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& r) { return *this = Result(r); }
  Result& operator=(Result&&) noexcept = default;
  ~Result() = default;

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Of a success: an empty message.
  const Error& error() const {
    static const Error kNone("");
    return error_ ? *error_ : kNone;
  }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace kovra

#define KOVRA_CONCAT_INNER(a, b) a##b
#define KOVRA_CONCAT(a, b) KOVRA_CONCAT_INNER(a, b)

// Returns the error of a failed Result or Status from the enclosing function.
#define KOVRA_TRY(expr)                                                             \
  do {                                                                              \
    if (auto&& kovra_try_r = (expr); !kovra_try_r.ok()) return kovra_try_r.error(); \
  } while (0)

// Declares `decl` from the value of a successful Result, or returns its error. `decl` is a
// declaration, which parentheses would break, hence the NOLINT on its line.
#define KOVRA_TRY_ASSIGN(decl, expr)                                                               \
  auto KOVRA_CONCAT(kovra_try_, __LINE__) = (expr);                                                \
  if (!KOVRA_CONCAT(kovra_try_, __LINE__).ok()) return KOVRA_CONCAT(kovra_try_, __LINE__).error(); \
  decl = std::move(KOVRA_CONCAT(kovra_try_, __LINE__)).value()  // NOLINT(bugprone-macro-parentheses)

// SPDX-License-Identifier: MIT
// Result type of the firmware-file library: a value or a readable error, without exceptions, so that
// tests built without exception support can call every builder and parser.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace fwtool {

struct Error {
  std::string message;
};

inline Error Fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }
  Error TakeError() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;
inline Status Success() { return Ok{}; }

}  // namespace fwtool

// Returns the error of a failed Result from the enclosing function.
#define FW_TRY(expr)                                   \
  do {                                                 \
    auto&& fwTryResult_ = (expr);                      \
    if (!fwTryResult_.ok()) return fwTryResult_.TakeError(); \
  } while (0)

// A value or an error text: how the window shell reports failures.
// Nothing crosses the shell interface as an exception.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace mirevane::shell {

// Result holds either a value or an Error in a variant, so failures travel back as returned text
// rather than as exceptions. Its implicit constructors let a function return a plain value, or
// error("..."), directly. Result<void>, named Status, keeps only a flag and the message.
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // value() on a Result that holds an Error throws std::bad_variant_access from std::get, and so
  // do -> and *; check ok() first.
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // A default-constructed Status is a success. Only one built from an Error fails, even when that
  // Error's message is empty.
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Error error(std::string message) { return Error{std::move(message)}; }

}  // namespace mirevane::shell

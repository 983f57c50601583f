#pragma once
// Result<T>: a value or an error text. Failures are values across module lines;
// error texts put the context first and the cause after a colon.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {

// The error side of a Result. A class with a constructor (not an aggregate) so it can
// be built inside co_await expressions without tripping GCC 12.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  std::string& text() noexcept { return text_; }

 private:
  std::string text_;
};

inline Error fail(std::string text) { return Error(std::move(text)); }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::decay_t<U>, Result> &&
                                     !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_).text(); }
  // The error as a value to pass up unchanged: `return r.take_error();`.
  Error take_error() { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.text())), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const std::string& error() const { assert(failed_); return err_; }
  Error take_error() { assert(failed_); return Error(std::move(err_)); }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace quorvel

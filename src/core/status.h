// Error values that cross module boundaries.
//
// `Status` is either OK or a shared, immutable error. An error has a text
// (its plain form, the {} of a format), an optional cause and an
// optional call stack; `Detailed()` prints the text followed by the stack
// (what `{:+}` formats). Concrete error kinds (the error record of the `errors`
// module, the logger's own error, ...) derive from `ErrorImpl` and are found
// again with `As<T>()`, which looks through causes.
//
// `Result<T>` holds a value or a non-OK Status.
//
// Thread-safety: Status and Result are values; a Status may be copied and
// read from any number of threads at once (the error behind it is immutable).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/stack.h"

namespace core {

class Status;

// Base of every concrete error kind.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The error's text.
  virtual std::string Text() const = 0;
  // The underlying error, or nullptr.
  virtual const Status* Cause() const { return nullptr; }
  // The call stack recorded where the error was made or wrapped, or nullptr.
  virtual const StackTrace* Stack() const { return nullptr; }
};

class [[nodiscard]] Status {
 public:
  Status() noexcept = default;  // OK
  explicit Status(std::shared_ptr<const ErrorImpl> impl) noexcept : impl_(std::move(impl)) {}

  static Status Ok() noexcept { return Status(); }

  bool ok() const noexcept { return impl_ == nullptr; }
  // Text of the error; empty for OK.
  std::string message() const;
  // Text followed by the innermost recorded call stack (what `{:+}` formats).
  std::string Detailed() const;

  // The first error of kind T in the chain this error -> cause -> ..., or nullptr.
  template <class T>
  const T* As() const noexcept {
    for (const Status* s = this; s != nullptr && !s->ok(); s = s->impl_->Cause()) {
      if (auto* p = dynamic_cast<const T*>(s->impl_.get())) return p;
    }
    return nullptr;
  }
  const ErrorImpl* impl() const noexcept { return impl_.get(); }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A plain error with a text and no stack.
Status Error(std::string text);
// A plain error whose text is the format applied to the arguments.
template <class... Args>
Status Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// The same error with the current call stack attached (OK stays OK).
Status WithStack(Status err);
// A new error whose text is `text` followed by the cause's text, and whose
// cause is `cause`, so As<T>() still finds it: Wrapf(e, "读取失败:") reads
// "读取失败:" + e.message().
Status Wrapf(Status cause, std::string text);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}   // NOLINT: implicit like StatusOr
  Result(Status err) : v_(std::move(err)) {}  // NOLINT; must not be OK

  bool ok() const noexcept { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace core

// Returns the status of `expr` from the enclosing function when it is an error.
#define RETURN_IF_ERROR(expr)                     \
  do {                                            \
    if (auto _st = (expr); !_st.ok()) return _st; \
  } while (0)

// fmt support: "{}" prints the text, "{:+}" the detailed form with its stack.
template <>
struct fmt::formatter<core::Status> {
  bool detailed = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '+') {
      detailed = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const core::Status& s, Ctx& ctx) const {
    const std::string text = detailed ? s.Detailed() : s.message();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};

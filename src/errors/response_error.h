// The error record with an application code and an HTTP-style status, its
// constructors and the catalogue of ready-made errors.
//
// Thread-safety: errors are immutable once made; the catalogue is built on
// first use (thread-safe static initialisation) and only read afterwards.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/status.h"

namespace errors {

class ResponseError final : public core::ErrorImpl {
 public:
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  core::Status ERR;  // the cause; OK when none
  std::string Field;
  std::optional<nlohmann::json> Data;  // nullopt when none

  // The cause's text when there is a cause, else Message.
  std::string Text() const override { return ERR.ok() ? Message : ERR.message(); }
  const core::Status* Cause() const override { return ERR.ok() ? nullptr : &ERR; }
};

// The record behind `err`, or nullptr when it is not one.
inline const ResponseError* AsResponse(const core::Status& err) { return err.As<ResponseError>(); }

// Builds a ResponseError whose cause is a plain error with the message's text.
core::Status MakeResponse(int64_t status_code, std::string field, int64_t code, std::optional<nlohmann::json> data,
                          std::string message);
// Builds a ResponseError around `err` (with the call stack of this point attached).
core::Status MakeWrapped(core::Status err, int64_t status_code, std::string field, int64_t code,
                         std::optional<nlohmann::json> data, std::string message);

template <class... A>
core::Status NewResponse(int64_t status_code, int64_t code, std::optional<nlohmann::json> data,
                         fmt::format_string<A...> msg, A&&... args) {
  return MakeResponse(status_code, "", code, std::move(data), fmt::format(msg, std::forward<A>(args)...));
}
template <class... A>
core::Status NewResponseWithField(int64_t status_code, std::string field, int64_t code,
                                  std::optional<nlohmann::json> data, fmt::format_string<A...> msg, A&&... args) {
  return MakeResponse(status_code, std::move(field), code, std::move(data), fmt::format(msg, std::forward<A>(args)...));
}
template <class... A>
core::Status New400Response(int64_t code, fmt::format_string<A...> msg, A&&... args) {
  return MakeResponse(400, "", code, nlohmann::json::object(), fmt::format(msg, std::forward<A>(args)...));
}
template <class... A>
core::Status New400ErrResponse(int64_t code, std::optional<nlohmann::json> data, fmt::format_string<A...> msg,
                               A&&... args) {
  return MakeResponse(400, "", code, std::move(data), fmt::format(msg, std::forward<A>(args)...));
}
template <class... A>
core::Status New400ErrResponseWithField(std::string field, int64_t code, std::optional<nlohmann::json> data,
                                        fmt::format_string<A...> msg, A&&... args) {
  return MakeResponse(400, std::move(field), code, std::move(data), fmt::format(msg, std::forward<A>(args)...));
}
template <class... A>
core::Status WrapResponseWithField(core::Status err, int64_t status_code, std::string field, int64_t code,
                                   std::optional<nlohmann::json> data, fmt::format_string<A...> msg, A&&... args) {
  return MakeWrapped(std::move(err), status_code, std::move(field), code, std::move(data),
                     fmt::format(msg, std::forward<A>(args)...));
}
template <class... A>
core::Status Wrap400ResponseWithField(core::Status err, std::string field, int64_t code,
                                      std::optional<nlohmann::json> data, fmt::format_string<A...> msg, A&&... args) {
  return MakeWrapped(std::move(err), 400, std::move(field), code, std::move(data),
                     fmt::format(msg, std::forward<A>(args)...));
}
core::Status Wrap400Err(core::Status err, int64_t code);

// Attaches the current call stack to `err`; "{:+}" then prints text and stack.
inline core::Status WithStack(core::Status err) { return core::WithStack(std::move(err)); }

// ---- catalogue ----
const core::Status& ErrBadRequest();
const core::Status& ErrInvalidParent();
const core::Status& ErrNotAllowDeleteWithChild();
const core::Status& ErrNotAllowDelete();
const core::Status& ErrInvalidUserName();
const core::Status& ErrInvalidPassword();
const core::Status& ErrInvalidUser();
const core::Status& ErrUserDisable();
const core::Status& ErrNoPerm();
const core::Status& ErrInvalidToken();
const core::Status& ErrNotToken();
const core::Status& ErrNotFound();
const core::Status& ErrMethodNotAllow();
const core::Status& ErrTooManyRequests();
const core::Status& ErrInternalServer();

}  // namespace errors

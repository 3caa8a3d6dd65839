/*
 * Fills ResponseError records and wraps them as shared core::Status values. The formatting
 * templates in the header end up in MakeResponse or MakeWrapped, which differ in where the cause
 * comes from: the first makes one from the message, the second takes the caller's error. The
 * catalogue functions at the end use those templates to build one shared error each.
 */
#include "errors/response_error.h"

#include <memory>

namespace errors {

core::Status MakeResponse(int64_t status_code, std::string field, int64_t code, std::optional<nlohmann::json> data,
                          std::string message) {
  auto e = std::make_shared<ResponseError>();
  e->Code = code;
  e->StatusCode = status_code;
  e->Field = std::move(field);
  e->Data = std::move(data);
  // The text is copied into the cause first, because the next line moves message away.
  e->ERR = core::Error(message);
  e->Message = std::move(message);
  return core::Status(std::move(e));
}

// With a non-OK err, Text() gives that error's text and the message can only be read from the
// Message field.
core::Status MakeWrapped(core::Status err, int64_t status_code, std::string field, int64_t code,
                         std::optional<nlohmann::json> data, std::string message) {
  auto e = std::make_shared<ResponseError>();
  e->Code = code;
  e->StatusCode = status_code;
  e->Field = std::move(field);
  e->Data = std::move(data);
  e->Message = std::move(message);
  // An OK err leaves ERR at OK, so Cause() is null and Text() falls back to Message.
  if (!err.ok()) e->ERR = core::WithStack(std::move(err));
  return core::Status(std::move(e));
}

// Message stays empty, so the visible text comes entirely from err.
core::Status Wrap400Err(core::Status err, int64_t code) {
  return MakeWrapped(std::move(err), 400, "", code, std::nullopt, "");
}

// Defines an accessor whose function-local static evaluates expr once, on the first call; later
// calls return a reference to the same object.
#define UDP_CATALOGUE(name, expr)       \
  const core::Status& name() {          \
    static const core::Status e = expr; \
    return e;                           \
  }

// New400Response sets Data to an empty JSON object, whereas the entries that pass std::nullopt
// have no Data.
UDP_CATALOGUE(ErrBadRequest, New400Response(400, "请求发生错误"))
UDP_CATALOGUE(ErrInvalidParent, New400Response(400, "无效的父级节点"))
UDP_CATALOGUE(ErrNotAllowDeleteWithChild, New400Response(400, "含有子级，不能删除"))
UDP_CATALOGUE(ErrNotAllowDelete, New400Response(400, "资源不允许删除"))
UDP_CATALOGUE(ErrInvalidUserName, New400Response(400, "无效的用户名"))
UDP_CATALOGUE(ErrInvalidPassword, New400Response(400, "无效的密码"))
UDP_CATALOGUE(ErrInvalidUser, New400Response(400, "无效的用户"))
UDP_CATALOGUE(ErrUserDisable, New400Response(400, "用户被禁用，请联系管理员"))
UDP_CATALOGUE(ErrNoPerm, NewResponse(401, 401, std::nullopt, "无访问权限"))
UDP_CATALOGUE(ErrInvalidToken, NewResponse(401, 401, std::nullopt, "令牌失效"))
UDP_CATALOGUE(ErrNotToken, NewResponse(401, 401, std::nullopt, "未找到令牌"))
UDP_CATALOGUE(ErrNotFound,
              WrapResponseWithField(core::Error("资源不存在"), 400, "", 100030002, std::nullopt, "资源不存在"))
UDP_CATALOGUE(ErrMethodNotAllow, NewResponse(405, 405, std::nullopt, "方法不被允许"))
UDP_CATALOGUE(ErrTooManyRequests, NewResponse(429, 429, std::nullopt, "请求过于频繁"))
UDP_CATALOGUE(ErrInternalServer, NewResponse(500, 500, std::nullopt, "服务器发生错误"))

#undef UDP_CATALOGUE

}  // namespace errors

/*
 * Response errors travel as core::Status values, and AsResponse gets back the ResponseError with
 * its code, status, field, data and message. The tests go through the predefined errors, then the
 * constructors that format a new text, then the wrappers around an existing cause. Throughout,
 * message() on the status is checked apart from the Message field, because the two differ once a
 * cause is wrapped.
 */
#include "errors/response_error.h"

#include <gtest/gtest.h>

namespace errors {
namespace {

// Code and StatusCode are separate numbers: they agree in most rows, but the not-found error has
// code 100030002 with status 400.
TEST(ResponseErrorTest, Catalogue) {
  const struct {
    const core::Status& err;
    int64_t code, status;
    const char* text;
    bool empty_map_data;
  } cases[] = {
      {ErrBadRequest(), 400, 400, "请求发生错误", true},
      {ErrInvalidParent(), 400, 400, "无效的父级节点", true},
      {ErrNotAllowDeleteWithChild(), 400, 400, "含有子级，不能删除", true},
      {ErrNotAllowDelete(), 400, 400, "资源不允许删除", true},
      {ErrInvalidUserName(), 400, 400, "无效的用户名", true},
      {ErrInvalidPassword(), 400, 400, "无效的密码", true},
      {ErrInvalidUser(), 400, 400, "无效的用户", true},
      {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员", true},
      {ErrNoPerm(), 401, 401, "无访问权限", false},
      {ErrInvalidToken(), 401, 401, "令牌失效", false},
      {ErrNotToken(), 401, 401, "未找到令牌", false},
      {ErrNotFound(), 100030002, 400, "资源不存在", false},
      {ErrMethodNotAllow(), 405, 405, "方法不被允许", false},
      {ErrTooManyRequests(), 429, 429, "请求过于频繁", false},
      {ErrInternalServer(), 500, 500, "服务器发生错误", false},
  };
  for (const auto& c : cases) {
    const ResponseError* r = AsResponse(c.err);
    // Stops before the null pointer would be dereferenced, naming the row by its text.
    ASSERT_NE(r, nullptr) << c.text;
    EXPECT_EQ(c.err.message(), c.text);
    EXPECT_EQ(r->Code, c.code) << c.text;
    EXPECT_EQ(r->StatusCode, c.status) << c.text;
    // The flag is true only when Data is present and equals an empty JSON object. A false row
    // therefore says that Data is not an empty object, not that it is absent.
    EXPECT_EQ(r->Data.has_value() && *r->Data == nlohmann::json::object(), c.empty_map_data) << c.text;
    EXPECT_FALSE(r->ERR.ok()) << c.text;
  }
}

// Without a field or data argument, Field is empty and Data is an empty object rather than absent.
// The text appears both as the status message and in Message.
TEST(ResponseErrorTest, New400Response) {
  const core::Status e = New400Response(100040004, "脚本函数handler未找到");
  const ResponseError* r = AsResponse(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, 100040004);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Field, "");
  EXPECT_EQ(*r->Data, nlohmann::json::object());
  EXPECT_EQ(e.message(), "脚本函数handler未找到");
  EXPECT_EQ(r->Message, "脚本函数handler未找到");
}

// The trailing arguments fill the placeholders of the text, so 9 lands between the two halves of
// the offset message. The general constructor takes the status as its first argument, and passing
// nullopt leaves Data absent.
TEST(ResponseErrorTest, ConstructorsFillTheirFields) {
  const auto e = New400ErrResponseWithField("offset", 100040008, nlohmann::json{{"offset", 9}}, "偏移量{}越界", 9);
  const ResponseError* r = AsResponse(e);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Field, "offset");
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ((*r->Data)["offset"], 9);
  EXPECT_EQ(e.message(), "偏移量9越界");
  const auto n = NewResponseWithField(429, "f", 1, std::nullopt, "slow");
  EXPECT_EQ(AsResponse(n)->StatusCode, 429);
  EXPECT_FALSE(AsResponse(n)->Data.has_value());
}

// A cause's text wins in message(), while the wrapper's own text stays in Message. Wrap400Err
// takes only a cause and a code, so Message stays empty and Data absent; the 7 is the code, and
// the status is 400.
TEST(ResponseErrorTest, WrappingKeepsTheCauseText) {
  const core::Status boom = core::Error("boom");
  const core::Status w = Wrap400Err(boom, 7);
  const ResponseError* r = AsResponse(w);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(w.message(), "boom");
  EXPECT_EQ(r->Code, 7);
  EXPECT_EQ(r->StatusCode, 400);
  EXPECT_EQ(r->Message, "");
  EXPECT_FALSE(r->Data.has_value());
  // The wrapping point's stack is printed with the detailed form.
  EXPECT_NE(fmt::format("{:+}", w).find('\n'), std::string::npos);

  // No cause: the message is the text.
  const core::Status x = WrapResponseWithField(core::Status::Ok(), 500, "", 1, std::nullopt, "x");
  EXPECT_EQ(x.message(), "x");
  // Wrapping an OK status still produces an error, with ERR left OK to show that there was no
  // cause.
  EXPECT_TRUE(AsResponse(x)->ERR.ok());

  // Both texts exist here: message() gives the cause's "boom", and the formatted "ctx 1" is
  // reachable only through Message.
  const core::Status f = Wrap400ResponseWithField(boom, "fld", 3, std::nullopt, "ctx {}", 1);
  EXPECT_EQ(f.message(), "boom");
  EXPECT_EQ(AsResponse(f)->Message, "ctx 1");
  EXPECT_EQ(AsResponse(f)->Field, "fld");
}

}  // namespace
}  // namespace errors

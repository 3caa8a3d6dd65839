#include "core/status.h"

#include <gtest/gtest.h>

namespace core {
namespace {

class CodeError final : public ErrorImpl {
 public:
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(StatusTest, OkAndErrorTexts) {
  EXPECT_TRUE(Status::Ok().ok());
  EXPECT_EQ(Status::Ok().message(), "");
  const Status e = Errorf("发送消息错误:{}", 7);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "发送消息错误:7");
  EXPECT_EQ(fmt::format("{}", e), "发送消息错误:7");
}

TEST(StatusTest, WrapKeepsCauseAndPrefixesText) {
  const Status cause(std::make_shared<CodeError>(42));
  const Status w = Wrapf(cause, "读取失败:");
  EXPECT_EQ(w.message(), "读取失败:code 42");
  ASSERT_NE(w.As<CodeError>(), nullptr);
  EXPECT_EQ(w.As<CodeError>()->code, 42);
  EXPECT_EQ(Error("x").As<CodeError>(), nullptr);
}

void ThrowAwayFrame(Status* out) { *out = WithStack(Error("boom")); }

TEST(StatusTest, WithStackPrintsTextThenStack) {
  Status s;
  ThrowAwayFrame(&s);
  EXPECT_EQ(s.message(), "boom");
  const std::string detailed = fmt::format("{:+}", s);
  EXPECT_EQ(detailed.rfind("boom\n", 0), 0u) << detailed;
  EXPECT_NE(detailed.find("ThrowAwayFrame"), std::string::npos) << detailed;
  EXPECT_TRUE(WithStack(Status::Ok()).ok());
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  EXPECT_TRUE(v.status().ok());
  Result<int> e = Error("nope");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(), "nope");
}

}  // namespace
}  // namespace core

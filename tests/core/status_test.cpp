/*
 * Errors are built as Status values, wrapped, given a stack and carried in Result, then read back
 * through message(), As and fmt. A local error type stands in for a typed cause, so the tests can
 * tell finding a kind from merely matching its text. The later tests cover ASSIGN_OR_RETURN, which
 * passes errors up, and the gtest matchers for Status and Result, including the explanations they
 * give on a mismatch.
 */
#include "core/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/assign_or_return.h"
#include "support/status_matchers.h"

namespace core {
namespace {

// An error kind with a payload: As<CodeError> must return this very type, and the code field shows
// that the original object was reached.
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

// The wrapper's text is put directly before the cause's, with no separator added: the colon in the
// result belongs to the prefix. As looks past the wrapper to the cause and yields null when no
// such kind is there.
TEST(StatusTest, WrapKeepsCauseAndPrefixesText) {
  const Status cause(std::make_shared<CodeError>(42));
  const Status w = Wrapf(cause, "读取失败:");
  EXPECT_EQ(w.message(), "读取失败:code 42");
  ASSERT_NE(w.As<CodeError>(), nullptr);
  EXPECT_EQ(w.As<CodeError>()->code, 42);
  EXPECT_EQ(Error("x").As<CodeError>(), nullptr);
}

// Its frame is gone by the time the status is printed, so finding its name in the output shows
// that the stack was recorded when WithStack ran. The test searches for this name as a string, so
// rename both together.
void ThrowAwayFrame(Status* out) { *out = WithStack(Error("boom")); }

TEST(StatusTest, WithStackPrintsTextThenStack) {
  Status s;
  ThrowAwayFrame(&s);
  EXPECT_EQ(s.message(), "boom");
  const std::string detailed = fmt::format("{:+}", s);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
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

// A value moves out of its result once; an error returns before the rest of
// the function runs.
Result<std::unique_ptr<int>> Boxed(int n) {
  if (n < 0) return Errorf("negative: {}", n);
  return std::make_unique<int>(n);
}
Result<int> Doubled(int n, int* reached) {
  ASSIGN_OR_RETURN(auto box, Boxed(n));
  // Counts the calls that got past the first macro; a failing Boxed returns before it.
  ++*reached;
  int out = 0;
  // Assigns to an existing variable, where the first use declares a new one.
  ASSIGN_OR_RETURN(out, Result<int>(*box * 2));
  return out;
}

// With 21 the box holds 21, the counter goes to 1 and the result is 42. With -1 the error comes
// back unchanged and the counter stays at 1.
TEST(AssignOrReturnTest, DeclaresOrAssignsTheValueAndReturnsTheError) {
  int reached = 0;
  EXPECT_THAT(Doubled(21, &reached), testsupport::IsOkAndHolds(42));
  EXPECT_EQ(reached, 1);
  EXPECT_THAT(Doubled(-1, &reached), testsupport::StatusIs("negative: -1"));
  EXPECT_EQ(reached, 1);
}

// The matchers the tests use on error values: each must fail where it should,
// and say what it found.
TEST(StatusMatchersTest, MatchWhatTheyNameAndExplainTheRest) {
  using ::testing::_;
  using ::testing::HasSubstr;
  using ::testing::Not;
  using testsupport::IsOk;
  using testsupport::IsOkAndHolds;
  using testsupport::StatusIs;
  EXPECT_THAT(Status::Ok(), IsOk());
  EXPECT_THAT(Error("nope"), Not(IsOk()));
  EXPECT_THAT(Result<int>(Error("nope")), Not(IsOk()));
  EXPECT_THAT(Result<std::string>("five"), IsOkAndHolds("five"));
  EXPECT_THAT(Result<int>(5), IsOkAndHolds(::testing::Gt(4)));
  EXPECT_THAT(Result<int>(5), Not(IsOkAndHolds(6)));
  // The wildcard accepts any value, so the mismatch can come only from the result being an error.
  EXPECT_THAT(Result<int>(Error("nope")), Not(IsOkAndHolds(_)));
  EXPECT_THAT(Error("nope"), StatusIs("nope"));
  // A plain string must equal the whole message; a partial match needs HasSubstr, as below.
  EXPECT_THAT(Error("nope"), Not(StatusIs("nop")));
  EXPECT_THAT(Error("nope"), StatusIs(HasSubstr("op")));
  EXPECT_THAT(Status::Ok(), Not(StatusIs(_)));
  EXPECT_THAT(Result<int>(Error("nope")), StatusIs("nope"));
  // A kind is found through causes; a plain error of the same text is not that kind.
  const Status wrapped = Wrapf(Status(std::make_shared<CodeError>(4)), "读取失败:");
  EXPECT_THAT(wrapped, StatusIs<CodeError>("读取失败:code 4"));
  // The text is equal here, so only the kind can make the match fail.
  EXPECT_THAT(Error("code 4"), Not(StatusIs<CodeError>("code 4")));

  ::testing::StringMatchResultListener why;
  // Runs the matcher by hand, since a failed EXPECT_THAT would fail this test before its
  // explanation could be inspected.
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), Error("设备不存在"), &why));
  EXPECT_THAT(why.str(), HasSubstr("设备不存在"));
  ::testing::StringMatchResultListener held;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOkAndHolds(6), Result<int>(5), &held));
  EXPECT_THAT(held.str(), HasSubstr("5"));
}

}  // namespace
}  // namespace core

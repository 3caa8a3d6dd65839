// Matchers for error values, so that a failed expectation shows the error's
// text instead of "false":
//   EXPECT_THAT(st, IsOk());
//   EXPECT_THAT(ReadThing(), IsOkAndHolds(42));
//   EXPECT_THAT(st, StatusIs("设备不存在"));
//   EXPECT_THAT(st, StatusIs<errors::ResponseError>(HasSubstr("超时")));
// Each takes a `core::Status` or a `core::Result<T>`. The text of `StatusIs`
// is a string (compared whole) or any matcher of a string.
//
// Thread-safety: matchers are values; use each from one thread at a time.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "core/status.h"

namespace core {

// How gtest prints the values when an expectation fails.
inline void PrintTo(const Status& s, std::ostream* os) {
  if (s.ok()) {
    *os << "OK";
  } else {
    *os << "error \"" << s.message() << "\"";
  }
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok()) {
    *os << "OK holding " << ::testing::PrintToString(r.value());
  } else {
    PrintTo(r.status(), os);
  }
}

}  // namespace core

namespace testsupport {

namespace status_detail {

inline const core::Status& StatusOf(const core::Status& s) { return s; }
template <class T>
const core::Status& StatusOf(const core::Result<T>& r) {
  return r.status();
}

class IsOkMatcher {
 public:
  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const core::Status& s = StatusOf(v);
    if (!s.ok()) *listener << "which failed with \"" << s.message() << "\"";
    return s.ok();
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

template <class R>
struct ValueOf;
template <class T>
struct ValueOf<core::Result<T>> {
  using Type = T;
};

// Turns into a matcher of the Result type it is used on, which gives the
// inner matcher the value's type.
template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class ResultRef>
  operator ::testing::Matcher<ResultRef>() const {  // NOLINT: used where a matcher is expected
    using T = typename ValueOf<std::remove_cvref_t<ResultRef>>::Type;
    return ::testing::Matcher<ResultRef>(new Impl<ResultRef, T>(inner_));
  }

 private:
  template <class ResultRef, class T>
  class Impl final : public ::testing::MatcherInterface<ResultRef> {
   public:
    explicit Impl(const Inner& inner) : inner_(::testing::SafeMatcherCast<const T&>(inner)) {}
    bool MatchAndExplain(ResultRef r, ::testing::MatchResultListener* listener) const override {
      if (!r.ok()) {
        *listener << "which failed with \"" << r.status().message() << "\"";
        return false;
      }
      ::testing::StringMatchResultListener inner_listener;
      const bool matched = inner_.MatchAndExplain(r.value(), &inner_listener);
      *listener << "which holds " << ::testing::PrintToString(r.value());
      if (!inner_listener.str().empty()) *listener << ", " << inner_listener.str();
      return matched;
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "is OK and holds a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or holds a value that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const T&> inner_;
  };

  Inner inner_;
};

// `Kind` is the error kind looked for with As<Kind>(); void: any error.
template <class Kind>
class StatusIsMatcher {
 public:
  explicit StatusIsMatcher(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}

  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    const core::Status& s = StatusOf(v);
    if (s.ok()) {
      *listener << "which is OK";
      return false;
    }
    if constexpr (!std::is_void_v<Kind>) {
      if (s.As<Kind>() == nullptr) {
        *listener << "which is an error of another kind: \"" << s.message() << "\"";
        return false;
      }
    }
    *listener << "whose text is \"" << s.message() << "\"";
    return text_.Matches(s.message());
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error" << (std::is_void_v<Kind> ? "" : " of the kind asked for") << " whose text ";
    text_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is OK, or an error" << (std::is_void_v<Kind> ? "" : " of another kind, or one") << " whose text ";
    text_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

}  // namespace status_detail

// The Status, or the Result's status, is OK.
inline ::testing::PolymorphicMatcher<status_detail::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(status_detail::IsOkMatcher());
}

// The Result is OK and its value matches `inner` (a value or a matcher).
template <class Inner>
status_detail::IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return status_detail::IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// The Status (or the Result's status) is an error whose text matches `text`
// (a string compared whole, or a matcher); with `Kind`, also an error of
// that kind (found with As<Kind>(), through causes).
template <class Kind = void, class Text>
::testing::PolymorphicMatcher<status_detail::StatusIsMatcher<Kind>> StatusIs(Text text) {
  return ::testing::MakePolymorphicMatcher(
      status_detail::StatusIsMatcher<Kind>(::testing::SafeMatcherCast<const std::string&>(text)));
}

}  // namespace testsupport

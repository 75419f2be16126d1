#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "kovra/base/result.hpp"

namespace kovra {
namespace {

Error failure() { return Error::coded("broken", "It broke."); }

// A failure is made with Error::coded: one built by hand from a code and a sentence, or a bare `{}`
// standing for one, does not compile.
template <class T>
concept BracedFromNothing = requires(void (*take)(T)) { take({}); };
template <class T>
concept BracedFromTwoTexts = requires(void (*take)(T)) { take({"code", "A sentence."}); };
static_assert(!std::is_constructible_v<Error, std::string, std::string>);
static_assert(!std::is_constructible_v<Error, std::string, std::string,
                                       std::shared_ptr<const boost::json::object>>);
static_assert(!BracedFromTwoTexts<Error> && !BracedFromNothing<Error>);
static_assert(std::is_final_v<Error>);
// There is no empty failure for a Result to hold (`Result<int>(Error{})`).
static_assert(!std::is_default_constructible_v<Error>);

// What a failure says is read only: no member is assigned, swapped or bound to a reference that
// writes, nor is the failure assigned over; a Result that holds one still is, by being rebuilt.
template <class T>
concept Swappable = requires(T& a, T& b) { std::swap(a, b); };
template <class M>
constexpr bool read_only = std::is_const_v<std::remove_reference_t<M>> && !std::is_assignable_v<M, M>;
static_assert(read_only<decltype((std::declval<Error&>().code))>);
static_assert(read_only<decltype((std::declval<Error&>().message))>);
static_assert(read_only<decltype((std::declval<Error&>().params))>);
static_assert(!Swappable<decltype(std::declval<Error&>().code)> && !Swappable<Error>);
static_assert(!std::is_copy_assignable_v<Error> && !std::is_move_assignable_v<Error>);
static_assert(std::is_copy_assignable_v<Result<std::string>> && std::is_move_assignable_v<Result<std::string>>);
// A failure's copy and move share what it says and cannot throw, so the noexcept move of a Result
// that holds one never ends the process (tests/base-refused-memory runs one under refused memory).
static_assert(std::is_nothrow_copy_constructible_v<Error> && std::is_nothrow_move_constructible_v<Error>);
static_assert(std::is_nothrow_move_constructible_v<Result<int>> && std::is_nothrow_move_assignable_v<Result<int>>);

TEST(Result, FailureStaysFailureAfterMove) {
  Result<void> failed_void = failure();
  Result<void> void_target = std::move(failed_void);
  EXPECT_FALSE(failed_void.has_value());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(void_target.has_value());
  EXPECT_EQ(void_target.error().code, "broken");

  Result<std::string> failed_text = failure();
  Result<std::string> text_target = std::move(failed_text);
  EXPECT_FALSE(failed_text.has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(text_target.error().message, "It broke.");

  Result<void> assigned;
  Result<void> source = failure();
  assigned = std::move(source);
  EXPECT_FALSE(source.has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(assigned.has_value());

  Result<void> good;
  Result<void> good_target = std::move(good);
  EXPECT_TRUE(good.has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(good_target.has_value());
}

// Assignment rebuilds the outcome, since a failure is never assigned over: whatever was held before,
// the target holds the source's outcome, and a moved-from source keeps its own.
TEST(Result, AssignmentTakesTheSourcesOutcome) {
  struct Case {
    const char* name;
    Result<std::string> target;
    Result<std::string> source;
  };
  const Case cases[] = {
      {"failure over value", std::string("old"), failure()},
      {"value over failure", failure(), std::string("new")},
      {"failure over failure", Error::coded("earlier", "It broke earlier."), failure()},
      {"value over value", std::string("old"), std::string("new")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expect_source = [&](const Result<std::string>& got) {
      ASSERT_EQ(got.has_value(), c.source.has_value());
      if (got) {
        EXPECT_EQ(*got, *c.source);
      } else {
        EXPECT_EQ(got.error(), c.source.error());
      }
    };
    Result<std::string> copied = c.target;
    copied = c.source;
    expect_source(copied);
    Result<std::string> moved = c.target;
    Result<std::string> source = c.source;
    moved = std::move(source);
    expect_source(moved);
    EXPECT_EQ(source.has_value(), c.source.has_value());  // NOLINT(bugprone-use-after-move)
  }
  Result<std::string> self = failure();
  const auto& same = self;
  self = same;
  EXPECT_EQ(self.error(), failure());
}

TEST(Result, CopyKeepsTheError) {
  const Result<void> failed = failure();
  const Result<void> copy = failed;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), failed.error());
}

// A coded failure is its code twice, byte for byte, and nothing else: params would make a reply
// writer take it for a refusal that carries details.
TEST(Error, CodedIsItsCodeTwiceWithoutParams) {
  const std::vector<std::string_view> codes = {"skill_symlink", "", std::string_view("a\0b", 3)};
  for (const auto code : codes) {
    const Error error = Error::coded(Error::Code::read(code));
    EXPECT_EQ(error, Error::coded(Error::Code::read(code), code));
    EXPECT_EQ(error.code.size(), code.size());
    EXPECT_EQ(error.params, nullptr);
  }
}

// Context is added by making another failure: only the sentence changes, and the code and params
// (which decide the reply) stay, while the failure it was made from is left as it was.
TEST(Error, WithMessageKeepsCodeAndParams) {
  const boost::json::object details{{"errno", 2}};
  const Error cases[] = {Error::coded("os_error", "No such file", details), Error::coded("run_busy")};
  for (const auto& cause : cases) {
    SCOPED_TRACE(cause.code);
    const Error told = cause.with_message(cause.message + " at path \"/tmp\"");
    EXPECT_EQ(told.code, cause.code);
    EXPECT_EQ(told.message, cause.message + " at path \"/tmp\"");
    EXPECT_EQ(told.params, cause.params);
    EXPECT_NE(cause.message, told.message);
  }
}

// Whether params are set decides how a failure answers on the desktop wire, so each overload keeps
// them exactly: null unless given, and the given object, even an empty one, when given.
TEST(Error, CodedKeepsParamsNullUnlessGiven) {
  struct Case {
    const char* name;
    Error error;
    std::string message;
    const boost::json::object* params;
  };
  const boost::json::object empty;
  const boost::json::object details{{"errno", 2}, {"path", "/tmp"}};
  const Case cases[] = {
      {"code alone", Error::coded("run_busy"), "run_busy", nullptr},
      {"code and sentence", Error::coded("run_busy", "The run is busy."), "The run is busy.", nullptr},
      {"empty sentence", Error::coded("run_busy", ""), "", nullptr},
      {"empty params", Error::coded("run_busy", "run_busy", empty), "run_busy", &empty},
      {"params", Error::coded("run_busy", "The run is busy.", details), "The run is busy.", &details},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code, "run_busy");
    EXPECT_EQ(c.error.message, c.message);
    if (c.params == nullptr) {
      EXPECT_EQ(c.error.params, nullptr);
    } else {
      ASSERT_NE(c.error.params, nullptr);
      EXPECT_EQ(*c.error.params, *c.params);
    }
  }
}

#ifndef NDEBUG
TEST(ResultDeathTest, MisuseAssertsInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Result<void> good;
        (void)good.error();
      },
      "error of a good Result");
  EXPECT_DEATH(
      {
        Result<int> good = 1;
        (void)good.error();
      },
      "error of a good Result");
  EXPECT_DEATH(
      {
        Result<int> failed = failure();
        (void)failed.value();
      },
      "value of a failed Result");
  EXPECT_DEATH(
      {
        Result<std::string> good = std::string("x");
        Result<std::string> target = std::move(good);
        (void)good.value();  // NOLINT(bugprone-use-after-move)
      },
      "value of a moved-from Result");
  EXPECT_DEATH(
      {
        Result<void> failed = failure();
        Result<void> target = std::move(failed);
        (void)failed.error();  // NOLINT(bugprone-use-after-move)
      },
      "error of a moved-from Result");
}
#endif

}  // namespace
}  // namespace kovra

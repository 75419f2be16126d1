// The unified diff: its exact form, and correct (if coarser) output when the work budget runs out.

#include <gtest/gtest.h>

#include <random>

#include "kovra/tools_files/diff.hpp"

namespace kovra::tools_files::diff {
namespace {

// Checks the line diff from two sides: the finished text is compared byte for byte with literals,
// and the raw operations are replayed against the two line arrays. Replaying lets the random test
// accept whatever correct diff comes back, because a small budget may give a longer one than the
// default. The last test counts changed lines to show that the default budget still finds the
// shortest diff for a single change.
TEST(UnifiedDiff, Form) {
  struct Case {
    std::string old_text;
    std::string new_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"same\n", "same\n", ""},
      {"", "a\n", "--- f\n+++ f\n@@ -0,0 +1 @@\n+a\n"},
      {"a\nb\n", "", "--- f\n+++ f\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"a\nb", "a\nc",
       "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"a\n", "a", "--- f\n+++ f\n@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
      // Changes more than six lines apart make two hunks, each with three lines of context.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "1\nX\n3\n4\n5\n6\n7\n8\n9\n10\nY\n12\n",
       "--- f\n+++ f\n@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -8,5 +8,5 @@\n 8\n 9\n 10\n-11\n+Y\n 12\n"},
      // Six equal lines between them keep one hunk.
      {"1\n2\n3\n4\n5\n6\n7\n8\n", "X\n2\n3\n4\n5\n6\n7\nY\n",
       "--- f\n+++ f\n@@ -1,8 +1,8 @@\n-1\n+X\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+Y\n"},
      {"a\nb\nc\n", "a\nc\nb\n", "--- f\n+++ f\n@@ -1,3 +1,3 @@\n a\n-b\n c\n+b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unified(c.old_text, c.new_text, "f"), c.expected) << c.old_text;
}

// Rebuilds the new text while checking that the operations cover the old lines in order, without
// gap or overlap. A removal adds no output and only moves ai forward.
std::vector<std::string_view> apply(const std::vector<Op>& ops, const std::vector<std::string_view>& a,
                                    const std::vector<std::string_view>& b) {
  std::vector<std::string_view> out;
  std::size_t ai = 0;
  for (const Op& op : ops) {
    EXPECT_EQ(op.old_index, ai);
    if (op.tag == Tag::equal) {
      for (std::size_t i = 0; i < op.old_len; ++i) {
        EXPECT_EQ(a[op.old_index + i], b[op.new_index + i]);
        out.push_back(a[op.old_index + i]);
      }
    } else if (op.tag == Tag::insert) {
      for (std::size_t i = 0; i < op.new_len; ++i) out.push_back(b[op.new_index + i]);
    }
    ai += op.old_len;
  }
  EXPECT_EQ(ai, a.size());
  return out;
}

TEST(UnifiedDiff, EveryBudgetGivesADiffThatRebuildsTheNewText) {
  std::mt19937 rng(7);
  // Five distinct lines for texts of up to 39 lines force many repeats, so there are many ways to
  // match them. Either text can also be empty.
  std::vector<std::string> pool = {"a\n", "b\n", "c\n", "d\n", "e\n"};
  for (int round = 0; round < 200; ++round) {
    std::string x, y;
    const int n = static_cast<int>(rng() % 40), m = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) x += pool[rng() % pool.size()];
    for (int i = 0; i < m; ++i) y += pool[rng() % pool.size()];
    const auto a = lines(x);
    const auto b = lines(y);
    for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{50}, kDefaultBudget}) {
      EXPECT_EQ(apply(diff_lines(a, b, budget), a, b), b) << x << "|" << y << "|" << budget;
    }
  }
}

TEST(UnifiedDiff, MinimalWithinBudget) {
  // One line changed in the middle of many: exactly one removal and one insertion.
  std::string x, y;
  for (int i = 0; i < 1000; ++i) {
    x += std::to_string(i) + "\n";
    y += (i == 500 ? std::string("changed") : std::to_string(i)) + "\n";
  }
  std::size_t changed = 0;
  // No budget is passed, so the default applies. Replacing a block of ten lines would count 20
  // here instead of 2.
  for (const Op& op : diff_lines(lines(x), lines(y))) changed += op.tag == Tag::equal ? 0 : op.old_len + op.new_len;
  EXPECT_EQ(changed, 2u);
}

}  // namespace
}  // namespace kovra::tools_files::diff

// The checks of setting declarations that the schema cannot state, one table of sentences.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_fixtures.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

// Takes the content of the `settings` array, so several declarations are joined with commas and an
// empty string gives an empty list. The text must read without error: the faults in the rows are
// ones the reader lets through and the later check finds.
StudioManifest with_settings(const std::string& settings) {
  const std::string text =
      R"({"contract":1,"id":"a.b","name":{"en":"N"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"i.html","modes":["panel"],"default":"panel"}},"settings":[)" +
      settings + "]}";
  auto m = StudioManifest::from_json_text(text);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns one. The error is evaluated only on failure.
  EXPECT_TRUE(m) << m.error().message;
  // After a failed read a default manifest is returned, so the failed result is not dereferenced;
  // the test is already marked as failed.
  return m ? *m : StudioManifest{};
}

// `rest` must not be empty, because the text before it ends with a comma. The key is pasted in
// without escaping.
std::string number(std::string_view key, std::string_view rest) {
  return R"({"type":"number","key":")" + std::string(key) + R"(","title":{"en":"x"},)" + std::string(rest) + "}";
}

TEST(StudioSettingChecks, FirstFaultInDeclarationOrderIsReported) {
  struct SettingCheckRow {
    std::string settings;
    std::string message;  // empty: the declarations pass
  };
  const std::string flag = R"({"type":"boolean","key":"x","title":{"en":"x"},"default":true})";
  const std::string text_x = R"({"type":"text","key":"x","title":{"en":"x"},"default":"ọọọ","max_length":3})";
  // Number rows fix the order of checks: bounds, default within them, step above 0, default on a
  // step. So default -1 with step -1 gets the range message. Steps are compared with a tolerance:
  // 0.3 / 0.1 is 2.9999999999999996 in doubles yet passes, while 0.3 / 0.25 = 1.2 does not. In the
  // 1e308 row the bounds are in order, but dividing by 1e-308 overflows to infinity, which counts
  // as off the step.
  const std::vector<SettingCheckRow> rows = {
      {"", ""},
      {flag + "," + flag, "Tùy chọn x được khai hai lần."},
      {flag + "," + number("x", R"("default":0,"minimum":0,"maximum":1)"), "Tùy chọn x được khai hai lần."},
      // The first declaration's own fault comes before the repeated key.
      {number("x", R"("default":0,"minimum":1,"maximum":1)") + "," + flag, "Tùy chọn x: cần minimum nhỏ hơn maximum."},
      {number("x", R"("default":0,"minimum":2,"maximum":1)"), "Tùy chọn x: cần minimum nhỏ hơn maximum."},
      {number("x", R"("default":1e308,"minimum":-1e308,"maximum":1e308,"step":1e-308)"),
       "Tùy chọn x: default phải theo bước step."},
      {number("x", R"("default":0,"minimum":0,"maximum":1)"), ""},
      {number("x", R"("default":1,"minimum":0,"maximum":1)"), ""},
      {number("x", R"("default":1.5,"minimum":0,"maximum":1)"), "Tùy chọn x: default phải nằm trong khoảng."},
      {number("x", R"("default":-1,"minimum":0,"maximum":1,"step":-1)"), "Tùy chọn x: default phải nằm trong khoảng."},
      {number("x", R"("default":0,"minimum":0,"maximum":1,"step":0)"), "Tùy chọn x: step phải lớn hơn 0."},
      {number("x", R"("default":0,"minimum":0,"maximum":1,"step":-0.5)"), "Tùy chọn x: step phải lớn hơn 0."},
      {number("x", R"("default":0.3,"minimum":0,"maximum":1,"step":0.1)"), ""},
      {number("x", R"("default":0.3,"minimum":0,"maximum":1,"step":0.25)"), "Tùy chọn x: default phải theo bước step."},
      {number("x", R"("default":0,"minimum":0,"maximum":1,"step":5)"), ""},
      {number("x", R"("default":1,"minimum":0,"maximum":1,"step":5)"), "Tùy chọn x: default phải theo bước step."},
      // Characters, not bytes: "ọ" is three bytes.
      {text_x, ""},
      {R"({"type":"text","key":"x","title":{"en":"x"},"default":"ọọọọ","max_length":3})",
       "Tùy chọn x: default dài hơn max_length."},
      {R"({"type":"choice","key":"x","title":{"en":"x"},"default":"a","options":[)"
       R"({"value":"a","title":{"en":"A"}},{"value":"b","title":{"en":"B"}},{"value":"a","title":{"en":"C"}}]})",
       "Tùy chọn x: lựa chọn a bị lặp."},
      {R"({"type":"choice","key":"x","title":{"en":"x"},"default":"A","options":[)"
       R"({"value":"a","title":{"en":"A"}},{"value":"b","title":{"en":"B"}}]})",
       "Tùy chọn x: default phải là một lựa chọn."},
      {R"({"type":"choice","key":"x","title":{"en":"x"},"default":"a","options":[]})",
       "Tùy chọn x: default phải là một lựa chọn."},
  };
  for (const auto& row : rows) {
    const auto checked = validate_setting_declarations(with_settings(row.settings));
    if (row.message.empty()) {
      EXPECT_TRUE(checked) << row.settings << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << row.settings;
    EXPECT_EQ(checked.error().message, row.message) << row.settings;
    // The faults share one code, so the sentence alone tells them apart.
    EXPECT_EQ(checked.error().code, kSettingInvalidCode);
  }
}

// JSON cannot write infinity or NaN, so the manifest is built in memory instead of being read from
// text.
TEST(StudioSettingChecks, NonFiniteBoundsAreAnEmptyRange) {
  StudioManifest m;
  SettingDecl::Number n;
  n.key = "x";
  n.minimum = 0;
  // 0 is less than infinity, so a plain comparison would accept these bounds; the expected message
  // requires them to be finite as well.
  n.maximum = std::numeric_limits<double>::infinity();
  m.settings.push_back(SettingDecl{n});
  ASSERT_FALSE(validate_setting_declarations(m));
  EXPECT_EQ(validate_setting_declarations(m).error().message, "Tùy chọn x: cần minimum nhỏ hơn maximum.");
  auto& step = std::get<SettingDecl::Number>(m.settings[0].value);
  // The bound is made finite first, since its fault would otherwise be reported before the step's.
  // `step` refers into the manifest, so this changes the stored declaration.
  step.maximum = 1;
  // NaN compares false with any number, so a test for step <= 0 would let it pass; the check must
  // ask whether the step is greater than 0.
  step.step = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validate_setting_declarations(m).error().message, "Tùy chọn x: step phải lớn hơn 0.");
}

}  // namespace
}  // namespace kovra::studio_contract

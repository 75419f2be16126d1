// The setting checks and their sentences, the effective values, and the merge of a change, over
// declarations read the way a manifest's are.

#include "kovra/studio_settings/setting_values.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra::studio_settings {
namespace {

namespace sc = studio_contract;

// A declaration that does not parse fails the test but yields a default one, so the caller carries
// on; the first reported failure is then the one to look at.
sc::SettingDecl decl(std::string_view text) {
  auto read = sc::SettingDecl::from_json_text(text);
  EXPECT_TRUE(read) << read.error().message;
  return read ? std::move(read).value() : sc::SettingDecl{};
}

// Takes the parsed value without checking, so the literals given here must be valid JSON.
json::Value value(std::string_view text) { return json::parse(text).value(); }

// The grid runs 8, 10, 12 and so on to 32.
constexpr std::string_view kSize =
    R"({"type":"number","key":"size","title":{"vi":"Cỡ","en":"Size"},"default":10,"minimum":8,"maximum":32,"step":2,)"
    R"("unit":"px"})";
constexpr std::string_view kRatio =
    R"({"type":"number","key":"ratio","title":{"en":"Ratio","fr":"Rapport"},"default":0,"minimum":0,"maximum":1,)"
    R"("step":0.1})";
// The empty title makes the key stand in as the name in sentences. The minimum of 1 puts the grid
// on odd numbers.
constexpr std::string_view kOdd =
    R"({"type":"number","key":"odd","title":{},"default":1,"minimum":1,"maximum":9,"step":2})";
constexpr std::string_view kFree = R"({"type":"number","key":"free","title":{},"default":1,"minimum":0,"maximum":10})";
// The title has `vi-VN` but no plain `vi`, and the limit of 3 is counted in Unicode scalars, not
// bytes or UTF-16 units.
constexpr std::string_view kName =
    R"({"type":"text","key":"name","title":{"vi-VN":"Tên","en":"Name"},"default":"","max_length":3})";
constexpr std::string_view kTheme =
    R"({"type":"choice","key":"theme","title":{"vi":"Giao diện"},"default":"Light",)"
    R"("options":[{"value":"Light","title":{"en":"Light"}},{"value":"Dark","title":{"en":"Dark"}}]})";
constexpr std::string_view kOn = R"({"type":"boolean","key":"on","title":{"vi":"Bật"},"default":true})";

TEST(SettingValues, EachCheckPassesItsValueOrGivesItsSentence) {
  struct Case {
    std::string_view decl;
    std::string_view given;
    std::string expected;  // the normalized value's JSON, or the sentence
  };
  // Range is checked before step: 7 is both below 8 and off the grid, and gets the range sentence.
  // 34 is on the grid, (34 - 8) / 2 = 13, but too large. For `odd`, (3 - 1) / 2 = 1 passes and (4
  // - 1) / 2 = 1.5 does not. An accepted number comes back as a double, so 10 prints as `10.0`.
  const std::vector<Case> cases = {
      {kSize, "10", "10.0"},
      {kSize, "9", "Cỡ phải theo bước 2."},
      {kSize, "7", "Cỡ phải từ 8 đến 32."},
      {kSize, "34", "Cỡ phải từ 8 đến 32."},
      {kSize, "\"10\"", "Cỡ phải là một số."},
      {kFree, "5", "5.0"},
      // Doubles do not make 0.3 / 0.1 exactly 3; the grid has a tolerance. The title without vi is
      // named by its first tag.
      {kRatio, "0.3", "0.3"},
      {kRatio, "0.35", "Ratio phải theo bước 0.1."},
      // The grid starts at the minimum.
      {kOdd, "3", "3.0"},
      {kOdd, "4", "odd phải theo bước 2."},
      {kName, "\"abc\"", "\"abc\""},
      {kName, "\"ab😀\"", "\"ab😀\""},  // one scalar, two UTF-16 units
      {kName, "\"abcd\"", "Name dài quá 3 ký tự."},  // vi-VN is not vi
      {kName, "\"a\\tb\"", "Name không được có ký tự điều khiển."},
      {kName, "\"a\\u0085\"", "Name không được có ký tự điều khiển."},
      {kName, "\"a\\u007f\"", "Name không được có ký tự điều khiển."},
      {kName, "3", "Name phải là chữ."},
      {kTheme, "\"Dark\"", "\"Dark\""},
      {kTheme, "\"dark\"", "Giao diện không có lựa chọn dark."},
      {kTheme, "1", "Giao diện phải là một lựa chọn."},
      {kOn, "false", "false"},
      {kOn, "0", "Bật phải là bật hoặc tắt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.decl) + " <- " + std::string(c.given));
    const auto d = decl(c.decl);
    auto checked = check_value(d.key(), d, value(c.given));
    EXPECT_EQ(checked ? json::to_string(*checked) : checked.error().message, c.expected);
  }
}

// Magnitudes such as 1e21 and 1e-7 are where common formatters switch to an exponent, so both ends
// are tried.
TEST(SettingValues, NumbersInSentencesAreNeverInExponentForm) {
  EXPECT_EQ(plain_number(100), "100");
  EXPECT_EQ(plain_number(0.5), "0.5");
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_number(0.0000001), "0.0000001");
}

TEST(SettingValues, EffectiveValuesFollowTheDeclarationsAndDropWhatNoLongerPasses) {
  const std::vector<sc::SettingDecl> decls = {decl(kSize), decl(kTheme), decl(kOn)};
  // 40 passed an older maximum; "gone" is no longer declared.
  const auto stored = value(R"({"gone":1,"theme":"Dark","size":40})").as_object();
  // Order comes from the declarations, not the store. `size` 40 is over 32 and falls back to the
  // default 10, `theme` keeps its stored value, `on` was not stored and takes its default, and
  // `gone` is dropped.
  EXPECT_EQ(json::to_string(resolve_values(decls, stored)), R"({"size":10.0,"theme":"Dark","on":true})");
  EXPECT_EQ(json::to_string(resolve_values({}, stored)), "{}");
}

TEST(SettingValues, AChangeIsAllOrNothingAndKeepsTheStoreWithin16KiB) {
  // The text setting allows 20000 characters, more than 16 KiB can hold, so the size of the whole
  // store is the limit reached first.
  const std::vector<sc::SettingDecl> decls = {
      decl(kSize), decl(kTheme), decl(R"({"type":"text","key":"t","title":{},"default":"","max_length":20000})")};
  const auto stored = value(R"({"gone":1,"size":12,"theme":"Dark"})").as_object();
  struct Case {
    std::string_view change;
    std::string expected;
  };
  // {"t":"…"} is 8 bytes around the text.
  const std::string fits(kMaxStoredBytes - 8, 'x');
  // An empty change still drops `gone`. Stored values that are not touched keep their form, so 12
  // stays `12`, while a given 14 is normalized to `14.0`. `null` removes a stored value instead of
  // storing one. In the last two cases `size` is valid, yet the other member refuses the whole
  // change.
  const std::vector<Case> cases = {
      {"{}", R"({"size":12,"theme":"Dark"})"},
      {R"({"size":null})", R"({"theme":"Dark"})"},
      {R"({"size":14,"theme":null})", R"({"size":14.0})"},
      {R"({"size":14,"x":1})", "Studio không có tùy chọn x."},
      {R"({"size":14,"theme":"dark"})", "Giao diện không có lựa chọn dark."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto next = check_change(decls, stored, value(c.change).as_object());
    EXPECT_EQ(next ? json::to_string(*next) : next.error().message, c.expected);
  }
  auto exact = check_change(decls, {}, json::Object{{"t", fits}});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(json::to_string(*exact).size(), kMaxStoredBytes);
  // One more byte than the exact fit. The text, at 16377 characters, is still within its own
  // `max_length`, so the refusal is about the store.
  auto over = check_change(decls, {}, json::Object{{"t", fits + "x"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Các tùy chọn của Studio vượt 16 KB.");
}

// The line uses the key and leaves the title out. Step and unit appear only when declared: `free`
// has neither.
TEST(SettingValues, TheAgentReadsOneLinePerSettingByKey) {
  EXPECT_EQ(describe_setting("size", decl(kSize)), "size (number 8..32, step 2 px)");
  EXPECT_EQ(describe_setting("free", decl(kFree)), "free (number 0..10)");
  EXPECT_EQ(describe_setting("theme", decl(kTheme)), "theme (one of Light|Dark)");
  EXPECT_EQ(describe_setting("name", decl(kName)), "name (text, at most 3 characters)");
  EXPECT_EQ(describe_setting("on", decl(kOn)), "on (true/false)");
}

}  // namespace
}  // namespace kovra::studio_settings

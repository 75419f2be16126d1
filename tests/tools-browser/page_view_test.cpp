// The page record: the members it keeps, the control lines, the budget split and the cursor.

#include <gtest/gtest.h>

#include "kovra/tools_browser/page_view.hpp"
#include "support/parsed_json.hpp"

namespace kovra::tools_browser::view {
namespace {

using kovra::testing::parsed;

// Renders one element through the whole page record. The budget of 12000 leaves room for the line,
// and at(0) needs the element to produce one.
std::string line_of(std::string_view element) {
  auto record = page_value(parsed("{\"elements\":[" + std::string(element) + "]}"), 12000);
  return std::string(record.at("controls").at(0).as_string());
}

TEST(PageView, KeepsOnlyWhatTheSnapshotHolds) {
  // A snapshot that is not an object still gives a full record with null members, even with no
  // budget.
  EXPECT_EQ(json::to_string(page_value(parsed("[1]"), 0)), R"({"url":null,"title":null,"controls":[]})");
  // A single tab and an empty appeared_text leave no member behind. The query has no found count,
  // so it becomes null, and two inaccessible frames share one note.
  const auto record = page_value(parsed(R"({"url":"u","tabs":[{"id":"1"}],"appeared_text":[],
      "text_query":{"literal":"x"},"frames":[{"accessible":true},{"accessible":false},{"accessible":false}]})"),
                                 12000);
  EXPECT_EQ(json::to_string(record),
            R"({"url":"u","title":null,"find":{"text":"x","found":null},"notes":[")" + std::string(kFrameNote) +
                R"("],"controls":[]})");
}

TEST(PageView, WritesOneLinePerControl) {
  // One character over the 120 that a line keeps, so the cut and the ellipsis both show.
  const std::string long_text(121, 'a');
  struct Case {
    std::string element;
    std::string line;
  };
  // The type is bracketed only for a lower-case input tag, and a role takes the place of the tag.
  // An element out of the viewport is called offscreen and nothing is said of it being obstructed.
  // An empty frame id is still printed. With 30 options in total and 2 listed, 28 remain.
  const std::vector<Case> cases = {
      {R"({"ref":"e1","tag":"input","type":"email"})", "e1 input[email]"},
      {R"({"ref":"e1","tag":"INPUT","type":"email"})", "e1 INPUT"},
      {R"({"ref":"e1","tag":"input","role":"combobox"})", "e1 combobox"},
      {R"({"tag":"a","href":"https://x.test/","text":"  Home  "})", "? a \"Home\" href=\"https://x.test/\""},
      {R"({"ref":"e2","tag":"input","type":"checkbox"})", "e2 input[checkbox] unchecked"},
      {R"({"ref":"e3","tag":"div","in_viewport":false,"unobstructed":false})", "e3 div offscreen"},
      {R"({"ref":"e4","tag":"div","frame_id":""})", "e4 div frame="},
      {R"({"ref":"e5","tag":"p","text":")" + long_text + R"("})", "e5 p \"" + long_text.substr(0, 120) + "\u2026\""},
      {R"({"ref":"e6","tag":"select","options":[{"label":"A","selected":true},{"label":"B","disabled":true}],)"
       R"("options_total":30})",
       "e6 select options[\"A\" selected, \"B\" disabled] +28 more options"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.element), c.line) << c.element;
}

TEST(PageView, SplitsTheBudgetAndPagesOn) {
  json::Array elements;
  for (int i = 0; i < 200; ++i)
    elements.emplace_back(json::Object{{"ref", "e" + std::to_string(i)}, {"tag", "button"}});
  std::string text;
  // Four characters but six bytes each time, so 1000 rounds give 4000 characters in 6000 bytes and
  // the two counts cannot be confused.
  for (int i = 0; i < 1000; ++i) text += "\u00e9t\u00e9 ";
  json::Object snapshot{{"elements", elements}, {"element_total", 500}, {"text", text}, {"text_total_chars", 4000}};
  const auto record = page_value(snapshot, 0);
  // A budget of 0 still grants the floors: 880 bytes of controls and at least 800 of text.
  std::uint64_t spent = 0;
  for (const auto& line : record.at("controls").as_array()) spent += size(line) + 1;
  EXPECT_LE(spent, 880u);
  // Some of the 200 controls must have been left out, otherwise the cursor check would prove
  // little.
  EXPECT_LT(record.at("controls").as_array().size(), 200u);
  const auto shown = record.at("controls").as_array().size();
  const auto piece = std::string(record.at("text").as_string());
  const auto cursor = parse_cursor(record.at("more").as_string());
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->first, shown);
  std::uint64_t characters = 0;
  // Skips UTF-8 continuation bytes, whose top two bits are 10: in C3 A9 the first byte counts and
  // the second does not.
  for (const unsigned char c : piece) characters += (c & 0xC0) != 0x80 ? 1 : 0;
  EXPECT_EQ(cursor->second, characters);  // characters, not bytes
}

TEST(PageView, ReadsCursors) {
  // Spaces around the cursor and a plus sign before a number are accepted.
  EXPECT_EQ(parse_cursor(" 12:400 "), std::make_pair(std::uint64_t{12}, std::uint64_t{400}));
  EXPECT_EQ(parse_cursor("+1:+2"), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
  // The last one is 2^64, one more than a 64-bit unsigned number holds, and must fail rather than
  // wrap to 0.
  for (const char* bad : {"12", ":3", "1:", "-1:2", "1:2:3", "1:x", "+:1", "18446744073709551616:0"}) {
    EXPECT_FALSE(parse_cursor(bad)) << bad;
  }
}

}  // namespace
}  // namespace kovra::tools_browser::view

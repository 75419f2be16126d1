// Key chords, the person's step labels and the model's control lines.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::tools_common::surface {
namespace {

// Builds steps through decode_step, so the labels are tested on the JSON form of a step and not on
// hand-filled fields.
Step step(std::string_view text) { return decode_step(json::parse(text).value()).value(); }

TEST(SurfaceText, KeyChords) {
  struct Case {
    std::string keys;
    std::vector<Modifier> modifiers;
    std::string key;
    // Empty when the keys must parse; otherwise the exact message, and modifiers and key are not
    // compared.
    std::string problem;
  };
  // Modifiers keep their order and repeats collapse, so "cmd+cmd+a" holds super once. Letters are
  // lowered and aliases such as "PgDn" become one name. An empty part, as in "ctrl+" or "ctrl++s",
  // is a key problem that quotes the whole input, while a bad modifier is quoted alone. Parts are
  // not trimmed: in "ctrl + s" the first one is "ctrl " with its space and is refused.
  const std::vector<Case> cases = {
      {"Ctrl+Shift+S", {Modifier::ctrl, Modifier::shift}, "s", ""},
      {"cmd+cmd+a", {Modifier::super}, "a", ""},
      {"ctrl+ArrowLeft", {Modifier::ctrl}, "left", ""},
      {"PgDn", {}, "page_down", ""},
      {"Option+Return", {Modifier::alt}, "enter", ""},
      {"esc", {}, "escape", ""},
      {"Del", {}, "delete", ""},
      {"spacebar", {}, "space", ""},
      {"F5", {}, "f5", ""},
      {"", {}, "", "\"\" is not a key; use names like enter, tab, ctrl+s"},
      {"ctrl+", {}, "", "\"ctrl+\" is not a key; use names like enter, tab, ctrl+s"},
      {"ctrl++s", {}, "", "\"ctrl++s\" is not a key; use names like enter, tab, ctrl+s"},
      {"ctrl + s", {}, "", "\"ctrl \" is not a modifier; use ctrl, shift, alt or super"},
      {"fn+a", {}, "", "\"fn\" is not a modifier; use ctrl, shift, alt or super"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_keys(c.keys);
    if (c.problem.empty()) {
      // Must be an ASSERT: std::get on the wrong alternative would throw in the next line.
      ASSERT_TRUE(std::holds_alternative<KeyChord>(parsed)) << c.keys;
      EXPECT_EQ(std::get<KeyChord>(parsed), (KeyChord{c.modifiers, c.key})) << c.keys;
    } else {
      ASSERT_TRUE(std::holds_alternative<KeysProblem>(parsed)) << c.keys;
      EXPECT_EQ(std::get<KeysProblem>(parsed).text, c.problem) << c.keys;
    }
  }
}

TEST(SurfaceText, LabelsAskForEveryControlOnceInOrder) {
  // The names cover a padded one, a plain one and one of spaces only, which must be treated like a
  // missing name.
  const std::map<std::string, std::string> names = {{"c1", "  Lưu  "}, {"w1", "Thư"}, {"blank", "  "}};
  std::vector<std::string> asked;
  // Records every id it is asked for, so the test can check the order and that no label looks the
  // same control up twice.
  NameLookup lookup = [&](std::string_view id) -> std::optional<std::string> {
    asked.emplace_back(id);
    auto it = names.find(std::string(id));
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
  // Names are trimmed and quoted; without one, a press says "control c9" and other steps just
  // "c9". Text is quoted as it is, without escaping. Positions round to whole numbers with halves
  // away from zero: 10.5 gives 11, 3.49 gives 3 and -2.5 gives -3. A drag with from and to uses
  // the points and ignores its id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"press","id":"c1"})", "Bấm \"Lưu\""},
      {R"({"kind":"press","id":"c9"})", "Bấm control c9"},
      {R"({"kind":"press","id":"blank"})", "Bấm control blank"},
      {R"({"kind":"set_text","id":"c9","text":"a \"b\""})", "Điền \"a \"b\"\" vào c9"},
      {R"({"kind":"select","id":"c1","option":"Hai"})", "Chọn \"Hai\" ở \"Lưu\""},
      {R"({"kind":"toggle","id":"c1","on":true})", "Bật \"Lưu\""},
      {R"({"kind":"toggle","id":"c1","on":false})", "Tắt \"Lưu\""},
      {R"({"kind":"toggle","id":"c1"})", "Đổi trạng thái \"Lưu\""},
      {R"({"kind":"focus_window","window":"w1"})", "Chuyển sang cửa sổ \"Thư\""},
      {R"({"kind":"open","target":"Mail"})", "Mở Mail"},
      {R"({"kind":"click","x":10.5,"y":3.49})", "Nhấp tại (11, 3)"},
      {R"({"kind":"click","x":-2.5,"y":0.2})", "Nhấp tại (-3, 0)"},
      {R"({"kind":"double_click","id":"c1"})", "Nhấp đúp \"Lưu\""},
      {R"({"kind":"double_click","x":1,"y":2})", "Nhấp đúp tại (1, 2)"},
      {R"({"kind":"right_click","id":"c9"})", "Nhấp chuột phải c9"},
      {R"({"kind":"right_click","x":1,"y":2})", "Nhấp chuột phải tại (1, 2)"},
      {R"({"kind":"move","id":"c1"})", "Di chuột tới \"Lưu\""},
      {R"({"kind":"move","x":4,"y":5})", "Di chuột tới (4, 5)"},
      {R"({"kind":"drag","id":"c1","to_id":"w1"})", "Kéo \"Lưu\" tới \"Thư\""},
      {R"({"kind":"drag","id":"c1","from":[1,2],"to":[3,4]})", "Kéo từ (1, 2) tới (3, 4)"},
      {R"({"kind":"scroll","dy":-3})", "Cuộn lên"},
      {R"({"kind":"scroll","dy":2})", "Cuộn xuống"},
      {R"({"kind":"scroll","dx":-3})", "Cuộn sang trái"},
      {R"({"kind":"scroll","dx":1})", "Cuộn sang phải"},
      {R"({"kind":"type","text":"xin chào"})", "Gõ \"xin chào\""},
      {R"({"kind":"key","keys":"Ctrl+S"})", "Nhấn Ctrl+S"},
      {R"({"kind":"key","keys":"enter","id":"c1"})", "Nhấn enter ở \"Lưu\""},
      {R"({"kind":"copy"})", "Sao chép vùng chọn"},
      {R"({"kind":"paste","text":"x"})", "Dán \"x\""},
      {R"({"kind":"paste"})", "Dán"},
      {R"({"kind":"wait","appears":"Xong","seconds":3})", "Chờ \"Xong\" xuất hiện"},
      {R"({"kind":"wait","seconds":3})", "Chờ"},
      {R"({"kind":"navigate","url":"https://a.example"})", "Mở https://a.example"},
      {R"({"kind":"new_tab","url":"https://a.example"})", "Mở https://a.example trong tab mới"},
      {R"({"kind":"select_tab","tab":"t2"})", "Chuyển sang tab t2"},
      {R"({"kind":"close_tab"})", "Đóng tab"},
      {R"({"kind":"back"})", "Quay lại trang trước"},
  };
  for (const auto& [in, label] : cases) EXPECT_EQ(label_with(step(in), lookup), label) << in;
  // One entry per id shown. The drag by points adds none although it carries an id, and the tab id
  // is looked up like a control's.
  EXPECT_EQ(asked, (std::vector<std::string>{"c1", "c9", "blank", "c9", "c1", "c1", "c1", "c1", "w1", "c1", "c9", "c1",
                                             "c1", "w1", "c1", "t2"}));
  // With an empty lookup even c1 reads like an unknown control, so a caller without names still
  // gets a label.
  EXPECT_EQ(label_with(step(R"({"kind":"press","id":"c1"})"), NameLookup{}), "Bấm control c1");
}

TEST(SurfaceText, ControlLines) {
  auto control = [](std::string name) {
    Control c;
    c.id = "c7";
    c.role = "button";
    c.name = std::move(name);
    return c;
  };
  Control save = control("Save");
  save.steps = {"press"};
  // A button that can only be pressed is the ordinary case, so its steps are left out to keep the
  // line short.
  EXPECT_EQ(line(save), "c7 button \"Save\"");

  Control full = control("  Tên \\ \"đầy\"\n  đủ ");
  full.value = "a\"b\n";
  full.text_truncated = true;
  full.states = {"focused", "disabled"};
  full.password = true;
  full.bounds = Rect{-1, 2, 30, 40};
  full.steps = {"press", "set_text"};
  // In the name, runs of whitespace become one space and the ends are trimmed; in the value the
  // line break is kept as \n. Quotes and backslashes are escaped. The order of the parts is fixed,
  // and "truncated" stands right behind the value it refers to.
  EXPECT_EQ(line(full),
            "c7 button \"Tên \\\\ \\\"đầy\\\" đủ\" value=\"a\\\"b\\n\" truncated focused disabled password "
            "at=-1,2,30,40 steps=press,set_text");

  Control no_steps = control("");
  // An enabled button without steps is worth a warning. Once it is disabled, that already explains
  // it and "steps=none" goes away; the heading below does not get it either.
  EXPECT_EQ(line(no_steps), "c7 button steps=none");
  no_steps.states = {"disabled"};
  EXPECT_EQ(line(no_steps), "c7 button disabled");
  Control heading = control(" ");
  heading.role = "heading";
  heading.text_truncated = true;  // not shown without a value
  EXPECT_EQ(line(heading), "c7 heading");

  EXPECT_EQ(line(control(std::string(300, 'a'))), "c7 button \"" + std::string(300, 'a') + "\" steps=none");
  // The limit is 300 characters, not bytes. This name has 301, so the z is cut and replaced by the
  // ellipsis, while the 300th, which takes several bytes in UTF-8, stays whole.
  EXPECT_EQ(line(control(std::string(299, 'a') + "ữz")), "c7 button \"" + std::string(299, 'a') + "ữ…\" steps=none");

  Observation o;
  o.controls = {save, no_steps};
  EXPECT_EQ(json::to_string(observation_json(o)),
            R"({"screen":{"width":0,"height":0},"windows":[],"controls":["c7 button \"Save\"","c7 button disabled"]})");
  // Without controls the key is left out altogether, whereas windows stays as an empty list.
  EXPECT_EQ(json::to_string(observation_json(Observation{})), R"({"screen":{"width":0,"height":0},"windows":[]})");
}

}  // namespace
}  // namespace kovra::tools_common::surface

// Synthetic input on the scripted back end: the pairing of a preflight with its dispatch, chords
// and text chunks, typing confirmed by read-back (and left uncertain when the application does
// not confirm), and pointer input tied to the frame it was planned on.

#include <gtest/gtest.h>

#include "capture-helper/scripted_app.hpp"
#include "kovra/base/utf16.hpp"
#include "kovra/capture_helper/frame_pin.hpp"
#include "kovra/capture_helper/input.hpp"
#include "kovra/capture_helper/keyboard.hpp"
#include "kovra/capture_helper/observe.hpp"

namespace kovra::capture_helper {
namespace {

using testing::ScriptedApp;
namespace cw = capture_wire;

// The typing, key and pointer tests call handle_input twice for one request, first with dispatch
// false as the preflight and then with true to post it. They compare the JSON result and the log
// of posted events. The session inside the scripted application carries the evidence and the
// pending preflight from one call to the next, so the order of calls is part of what is tested.
// TypedEntry and PointedApp are plain structs that serve as fixtures and are also built afresh for
// single table cases. Chords, text chunks, pointer geometry and region comparison are checked by
// direct calls.
cw::Request type_request(std::string target, std::string text, std::optional<std::string> expected = std::nullopt) {
  return cw::Request{cw::input::TypeInput{std::move(target), std::move(text), std::move(expected)}};
}

// A key is tied to a window id, where typed text is tied to the focused element.
cw::Request key_request(std::string window, std::string key, std::vector<cw::KeyModifier> modifiers = {}) {
  return cw::Request{cw::input::KeyInput{std::move(window), cw::KeyChord{std::move(key), std::move(modifiers)}}};
}

// A scripted application whose entry takes typed text the way a real field does: the selection
// is replaced and the caret follows the text.
struct TypedEntry {
  // The callback is installed before anything is typed and holds a pointer to this object, so a
  // TypedEntry must stay where it was built. Observing comes last and fills target and window.
  TypedEntry() {
    app.world.input.on_text([this](std::u16string_view text) {
      // With applies off the text has been posted, but the field does not show it.
      if (!applies) return;
      // The value is edited as UTF-16 because the selection range counts in those units; UTF-8
      // byte offsets would be wrong for Vietnamese text or a flag.
      auto value = unicode::to_utf16(*app.world.copy(app.entry, "AXValue").value.as<std::string>());
      const auto range = *app.world.copy(app.entry, "AXSelectedTextRange").value.as<platform::AxRange>();
      // With "abcdef", range {2, 2} and text "XY" the value becomes "abXYef", and the caret below
      // goes to 2 + 2 = 4.
      value.replace(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length), text);
      app.world.set_attribute(app.entry, "AXValue", platform::AxValue{unicode::from_utf16(value)});
      const std::int64_t caret = caret_moves_to ? *caret_moves_to : range.location + std::int64_t(text.size());
      app.world.set_attribute(app.entry, "AXSelectedTextRange", platform::AxValue{platform::AxRange{caret, 0}});
    });
    observe();
  }

  // Must be called again after a test changes the field on purpose. Typing is checked against the
  // value and caret last observed, so without it the request would be refused as a change.
  void observe() {
    auto evidence = observe_accessibility(app.p, app.flags, app.session, ObserveRequest{false, std::nullopt, {}});
    ASSERT_TRUE(evidence) << evidence.error().message;
    target = app.session.focused_control->node;
    window = app.session.last_window->second;
  }

  json::Object input(const cw::Request& request, bool dispatch) {
    return handle_input(app.p, app.flags, app.session, request, dispatch);
  }

  std::string value() { return *app.world.copy(app.entry, "AXValue").value.as<std::string>(); }

  ScriptedApp app{3};
  // Off, the field ignores posted text, so read-back cannot confirm it.
  bool applies = true;
  // When set, the caret goes here after an edit instead of to the end of the new text.
  std::optional<std::int64_t> caret_moves_to;
  std::string target;
  std::string window;
};

// The fixture inherits the struct, so each TEST_F gets a fresh entry, and loops can still build a
// TypedEntry by themselves.
class Typing : public ::testing::Test, public TypedEntry {};

// The entire reply of a preflight that passed, compared as a whole, so an extra field would fail
// the test.
const json::Object kReady{{"ready", true}};

// The whole reply for input stopped before anything was posted: executed is false.
json::Object refused(std::string_view error) {
  return json::Object{{"error", error}, {"executed", false}, {"outcome", "rejected"}, {"status", "rejected"}};
}

TEST_F(Typing, ADispatchPostsOnlyTheInputItsPreflightPassed) {
  const auto hello = type_request(target, " world");
  // No preflight has run yet, so there is nothing to match.
  EXPECT_EQ(input(hello, true), refused("Input does not match its preflight"));

  // A preflight replaced by another keeps only the newer one.
  EXPECT_EQ(input(type_request(target, "A"), false), kReady);
  EXPECT_EQ(input(hello, false), kReady);
  // The session keeps one pending preflight. The one for hello replaced the one for "A", so "A"
  // can no longer be dispatched.
  EXPECT_EQ(input(type_request(target, "A"), true), refused("Input does not match its preflight"));

  EXPECT_EQ(input(hello, false), kReady);
  // The six units are the space and "world". The result is verified because the field was read
  // back after the text was posted.
  EXPECT_EQ(input(hello, true), (json::Object{{"executed", true},
                                              {"text_readback_verified", true},
                                              {"utf16_units_submitted", 6},
                                              {"verified", true}}));
  EXPECT_EQ(value(), "hello world");
  EXPECT_EQ(input(hello, true), refused("Input does not match its preflight"));  // consumed

  // A refused preflight leaves nothing for its dispatch.
  const auto wrong = type_request("stale", "x");
  // "stale" is not the node id that the observation published for the focused element.
  EXPECT_EQ(input(wrong, false), refused("The keyboard focus was not published or is stale"));
  EXPECT_EQ(input(wrong, true), refused("Input does not match its preflight"));
  // Over the whole test only one text was posted. The double space is the separator followed by
  // the text's own leading space, and 42 is the process that received it.
  EXPECT_EQ(app.world.input.log(), (std::vector<std::string>{"text  world 42"}));
}

TEST_F(Typing, VietnameseTextGoesInChunksEachConfirmedByReadBack) {
  // The flag is two code points of two UTF-16 units each, so it takes four units and must not be
  // cut. The accented letters are one unit each.
  const std::string text = "Xin chào thế giới, Tiếng Việt có dấu: ơ ư ă đ ỹ 🇻🇳";
  const auto request = type_request(target, text);
  ASSERT_EQ(input(request, false), kReady);
  const auto done = input(request, true);
  EXPECT_EQ(done.at("verified"), true) << json::to_string(done);
  // The count is in UTF-16 units over all chunks together, not in bytes or visible characters.
  EXPECT_EQ(done.at("utf16_units_submitted"), json::Value(unicode::to_utf16(text).size()));
  EXPECT_EQ(value(), "hello" + text);
  const auto log = app.world.input.log();
  ASSERT_EQ(log.size(), 3u);  // 51 UTF-16 units: 20, 20 and the rest, the flag kept whole
  // The third chunk starts after 40 units and ends with the flag in one piece.
  EXPECT_EQ(log[2], "text ư ă đ ỹ 🇻🇳 42");
}

TEST_F(Typing, TheSelectionIsReplacedAndMustBeTheExpectedOne) {
  app.world.set_attribute(app.entry, "AXValue", platform::AxValue{std::string("abcdef")});
  app.world.set_attribute(app.entry, "AXSelectedTextRange", platform::AxValue{platform::AxRange{2, 2}});
  // The observation made at construction saw the old value, so the new value and selection have to
  // be observed before planning on them.
  observe();
  // Range {2, 2} of "abcdef" selects "cd", so "cx" does not match.
  auto mismatch = input(type_request(target, "XY", "cx"), false);
  EXPECT_EQ(mismatch.at("code"), "selection_mismatch");
  EXPECT_EQ(mismatch.at("error"),
            "selection_mismatch: Text selection differs from expected_selection; no text was typed. Inspect the "
            "current selection and replan.");
  // An empty string is an expectation too: it asks for nothing to be selected, which "cd" also
  // fails. Leaving the argument out is a different request.
  EXPECT_EQ(input(type_request(target, "XY", ""), false).at("code"), "selection_mismatch");

  const auto request = type_request(target, "XY", "cd");
  ASSERT_EQ(input(request, false), kReady);
  EXPECT_EQ(input(request, true).at("verified"), true);
  EXPECT_EQ(value(), "abXYef");
  // The selection collapses to a caret right after "XY".
  EXPECT_EQ(*app.world.copy(app.entry, "AXSelectedTextRange").value.as<platform::AxRange>(), (platform::AxRange{4, 0}));
}

// The text was posted, so the reply says executed, with three units; but the field did not change,
// so the outcome is uncertain and not rejected. A caller must not treat this as nothing having
// happened.
TEST_F(Typing, AnUnconfirmedEditIsUncertainAndSaysWhatWasPosted) {
  applies = false;
  // The wait for the edit to appear can end only if time passes while it pumps.
  app.world.set_pump_advances_clock(true);
  const auto request = type_request(target, "abc");
  ASSERT_EQ(input(request, false), kReady);
  EXPECT_EQ(input(request, true), (json::Object{{"error", "Application did not confirm the exact edit"},
                                                {"executed", true},
                                                {"outcome", "uncertain"},
                                                {"utf16_units_submitted", 3}}));
}

TEST_F(Typing, AnEditWithTheCaretElsewhereIsNotConfirmed) {
  // The value does become "helloabc", but the caret is at 0 where 8 is expected. Read-back needs
  // both to match.
  caret_moves_to = 0;
  const auto request = type_request(target, "abc");
  ASSERT_EQ(input(request, false), kReady);
  EXPECT_EQ(input(request, true).at("error"), "Application did not confirm the exact edit");
}

TEST_F(Typing, ChangesBetweenPreflightAndDispatchStopTheInput) {
  struct Case {
    std::string name;
    // Applied after a preflight that passed, so the refusal can come only from the checks made
    // again at dispatch.
    std::function<void(TypedEntry&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"the value changed",
       [](TypedEntry& t) {
         // "hellp" is as long as "hello", so comparing lengths alone would miss the change.
         t.app.world.set_attribute(t.app.entry, "AXValue", platform::AxValue{std::string("hellp")});
       },
       "The observed value or caret changed before typing"},
      {"the caret moved",
       [](TypedEntry& t) {
         t.app.world.set_attribute(t.app.entry, "AXSelectedTextRange", platform::AxValue{platform::AxRange{1, 0}});
       },
       "The observed value or caret changed before typing"},
      {"the focus moved",
       [](TypedEntry& t) {
         // The entry keeps its value and caret here; only the application's focused element is
         // different.
         auto other = t.app.add("other", "AXTextField", "Other", {110, 300, 200, 20});
         t.app.world.set_attribute(t.app.app, "AXFocusedUIElement", platform::AxValue{other});
       },
       "The keyboard focus changed"},
      {"the evidence went stale", [](TypedEntry& t) { t.app.world.clock.advance(std::chrono::seconds(3)); },
       "No current evidence from the screen sharing session"},
      {"secure input came on", [](TypedEntry& t) { t.app.world.set_secure_input(true); }, "Secure input is active"},
  };
  for (const auto& c : cases) {
    // Each case changes its world for good, so it gets a new one.
    TypedEntry t;
    const auto request = type_request(t.target, "x");
    ASSERT_EQ(t.input(request, false), kReady) << c.name;
    c.change(t);
    EXPECT_EQ(t.input(request, true), refused(c.error)) << c.name;
    // A refusal must also leave no event behind, which the reply alone would not prove.
    EXPECT_TRUE(t.app.world.input.log().empty()) << c.name;
  }
}

TEST_F(Typing, KeysArePressedInTheObservedWindowWithTheLayoutsKey) {
  const auto enter = key_request(window, "Enter", {cw::KeyModifier::super});
  ASSERT_EQ(input(enter, false), kReady);
  // A key press has no text to read back, so success is reported as submitted and not verified.
  EXPECT_EQ(input(enter, true), (json::Object{{"dispatch", "submitted"}, {"executed", true}, {"verified", false}}));
  // 36 is the key code of Enter, 1048576 is 0x100000, the command flag that super maps to, and 42
  // is the process.
  EXPECT_EQ(app.world.input.log(), (std::vector<std::string>{"key 36 1048576 42"}));

  // The layout moved the key between preflight and dispatch.
  const auto a = key_request(window, "a");
  ASSERT_EQ(input(a, false), kReady);
  // The preflight resolved "a" to key 0. Now the layout has it on key 12, so posting the planned
  // key would type something else.
  app.world.input.set_layout({{U'a', platform::LayoutKey{12, false}}});
  EXPECT_EQ(input(a, true), refused("Focus, layout or selection changed before input"));

  // The window id must be the one from the last observation.
  EXPECT_EQ(input(key_request("w-stale", "a"), false), refused("The keyboard window was not observed or is stale"));
  // With the second permission off, the preflight fails already, with a code of its own.
  app.world.set_access(true, false);
  auto no_permission = input(a, false);
  EXPECT_EQ(no_permission.at("code"), "macos_event_permission_missing");
}

TEST(KeyChords, NamedKeysAndLayoutCharacters) {
  platform::ScriptedInput keys;
  using M = cw::KeyModifier;
  struct Case {
    std::string key;
    std::vector<M> modifiers;
    // Empty when the chord is refused; error then holds the expected message.
    std::optional<KeyStroke> stroke;
    std::string error;
  };
  // "A" adds shift (0x20000) by itself, and shift given twice sets the same flag once. Five
  // modifiers are refused, though only three of them differ. Names are case-sensitive: "enter" is
  // neither a named key nor a single character.
  const Case cases[] = {
      {"Enter", {}, KeyStroke{36, 0}, ""},
      {"F20", {M::control}, KeyStroke{90, 0x40000}, ""},
      {"A", {}, KeyStroke{0, 0x20000}, ""},
      {"a", {M::shift, M::shift}, KeyStroke{0, 0x20000}, ""},
      {"enter", {}, std::nullopt, "Use a named key or a single printable character"},
      {"", {}, std::nullopt, "Use a named key or a single printable character"},
      {"\t", {}, std::nullopt, "Use a named key or a single printable character"},
      {"é", {}, std::nullopt, "The active keyboard layout cannot produce this key"},
      {"a", {M::shift, M::shift, M::alt, M::alt, M::control}, std::nullopt, "Invalid key modifiers"},
  };
  for (const auto& c : cases) {
    auto stroke = key_from_chord(keys, cw::KeyChord{c.key, c.modifiers});
    if (c.stroke) {
      ASSERT_TRUE(stroke) << c.key << ": " << stroke.error().message;
      EXPECT_EQ(*stroke, *c.stroke) << c.key;
    } else {
      ASSERT_FALSE(stroke) << c.key;
      EXPECT_EQ(stroke.error().message, c.error) << c.key;
      // The runtime words a key missing from the layout itself: it is told so by a code.
      EXPECT_EQ(stroke.error().code == cw::kKeyNotInLayout, c.error.find("layout") != std::string::npos) << c.key;
    }
  }
}

TEST(TextChunks, WholeGraphemesOfAtMostTwentyUnits) {
  // The e and its 20 combining accents form one grapheme of 21 units, one more than an event may
  // carry, and it cannot be split, so the text is refused.
  std::string heavy = "e";
  for (int i = 0; i < 20; ++i) heavy += "\u0301";  // 21 units in one cluster
  struct Case {
    std::string text;
    std::vector<std::size_t> sizes;  // chunk sizes, empty when refused
    std::string error;
  };
  // 300 units give 15 full chunks and 301 are refused. Line feed is allowed, tab and carriage
  // return are not. After 19 letters the flag's four units would reach 23, so the first chunk
  // closes at 19 and the flag goes whole into the next.
  const Case cases[] = {
      {std::string(25, 'a'), {20, 5}, ""},
      {std::string(300, 'a'), std::vector<std::size_t>(15, 20), ""},
      {std::string(301, 'a'), {}, "Invalid literal input"},
      {"", {}, "Invalid literal input"},
      {"a\tb", {}, "Invalid literal input"},
      {"a\rb", {}, "Invalid literal input"},
      {"a\nb", {3}, ""},
      {std::string(19, 'a') + "🇻🇳", {19, 4}, ""},
      {"Tiếng Việt", {10}, ""},
      {heavy, {}, "A grapheme exceeds the Quartz event text limit"},
  };
  for (const auto& c : cases) {
    auto chunks = text_chunks(c.text);
    if (c.sizes.empty()) {
      ASSERT_FALSE(chunks) << c.text;
      EXPECT_EQ(chunks.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(chunks) << c.text << ": " << chunks.error().message;
    std::vector<std::size_t> sizes;
    // A chunk's size counts UTF-16 units, so "Tiếng Việt" gives 10 although it takes more bytes in
    // UTF-8.
    for (const auto& chunk : *chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes) << c.text;
  }
}

TEST(PointerGeometry, KindsAndAnchors) {
  const cw::Anchor inside{{10, 10}, {5, 5, 10, 10}};
  // The default origin is valid, so a case that leaves it alone tests only its kind, destination
  // or scroll distance.
  auto pointer = [&](std::string kind, std::optional<cw::Anchor> destination = std::nullopt,
                     std::optional<std::int32_t> scroll = std::nullopt,
                     cw::Anchor origin = cw::Anchor{{10, 10}, {5, 5, 10, 10}}) {
    return cw::Pointer{1, std::nullopt, kind, origin, destination, scroll};
  };
  struct Case {
    std::string name;
    cw::Pointer pointer;
    std::string error;  // empty when it passes
  };
  const std::string invalid = "Invalid macOS pointer request";
  const std::string outside = "Pointer target lies outside its source evidence";
  // Regions include their left edge and exclude their right: {5, 5, 10, 10} holds x from 5 up to,
  // not including, 15. A region may touch the frame's edge, 90 + 10 = 100, but not pass it, 91 +
  // 10 = 101. In the overflow case a 32-bit sum would wrap to 16 and look as if it fitted. Scroll
  // takes 1 to 5000 in either direction, and a destination belongs to a drag.
  const Case cases[] = {
      {"click", pointer("click"), ""},
      {"scroll 5000", pointer("scroll", std::nullopt, 5000), ""},
      {"scroll -5000", pointer("scroll", std::nullopt, -5000), ""},
      {"scroll 0", pointer("scroll", std::nullopt, 0), invalid},
      {"scroll 5001", pointer("scroll", std::nullopt, 5001), invalid},
      {"scroll without distance", pointer("scroll"), invalid},
      {"drag without destination", pointer("drag"), invalid},
      {"drag", pointer("drag", inside), ""},
      {"move with destination", pointer("move", inside), invalid},
      {"click with scroll", pointer("click", std::nullopt, 3), invalid},
      {"kind in another case", pointer("Click"), invalid},
      {"kind outside the table", pointer("hover"), invalid},
      {"point on the region's right edge", pointer("click", std::nullopt, std::nullopt, {{15, 10}, {5, 5, 10, 10}}),
       outside},
      {"point on the region's left edge", pointer("click", std::nullopt, std::nullopt, {{5, 10}, {5, 5, 10, 10}}), ""},
      {"region to the frame's edge", pointer("click", std::nullopt, std::nullopt, {{95, 10}, {90, 5, 10, 10}}), ""},
      {"region past the frame", pointer("click", std::nullopt, std::nullopt, {{95, 10}, {91, 5, 10, 10}}), outside},
      {"empty region", pointer("click", std::nullopt, std::nullopt, {{5, 5}, {5, 5, 0, 10}}), outside},
      {"point not finite", pointer("click", std::nullopt, std::nullopt, {{std::nan(""), 5}, {5, 5, 10, 10}}), outside},
      {"overflowing region", pointer("click", std::nullopt, std::nullopt, {{5, 5}, {0xFFFFFFF0u, 5, 0x20, 10}}),
       outside},
  };
  for (const auto& c : cases) {
    // The frame is 100 by 100, the size the edge cases above are worked out for.
    auto ok = check_pointer_geometry(c.pointer, 100, 100);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.name << ": " << ok.error().message;
    } else {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().message, c.error) << c.name;
    }
  }
}

TEST(RegionComparison, RowsOfTheRegionOnly) {
  std::vector<std::uint8_t> a(4 * 4 * 4, 7);
  auto b = a;
  // The byte offset is (3 * 4 + 3) * 4 = 60, the first byte of the pixel at column 3, row 3.
  b[(3 * 4 + 3) * 4] = 9;  // the bottom right pixel
  // Columns and rows 0 to 2 leave out the changed pixel.
  EXPECT_TRUE(region_unchanged(a, b, 4, 4, {0, 0, 3, 3}));
  EXPECT_FALSE(region_unchanged(a, b, 4, 4, {3, 3, 1, 1}));
  EXPECT_FALSE(region_unchanged(a, b, 4, 4, {0, 0, 5, 1}));  // outside the frame
  // 60 bytes are too few for a 4 by 4 frame, which needs 64. The comparison answers false even
  // though the one pixel asked for is present, so a short buffer counts as changed.
  EXPECT_FALSE(region_unchanged(a, std::span(b).first(60), 4, 4, {0, 0, 1, 1}));
}

// A frame served to the runtime with the window list of that moment, the live frame the same.
struct PointedApp {
  PointedApp() {
    button = app.add("press", "AXButton", "Press", {200, 200, 100, 40});
    // The live window list and the exported list below describe the same window 7. They must
    // agree, or the dispatch would report a changed window.
    app.world.set_window_list(json::Array{window_entry(app.window_frame)});
    // Which window lies under a point, with right and bottom edges excluded. The callback reads
    // the frame through this, so the object must not be moved.
    app.world.input.set_window_at([this](platform::PointF at) -> std::optional<std::int64_t> {
      const auto& f = app.window_frame;
      if (at.x >= f.x && at.x < f.x + f.width && at.y >= f.y && at.y < f.y + f.height) return 7;
      return std::nullopt;
    });
    auto frame = std::make_shared<Frame>();
    frame->width = 1920;
    frame->height = 1080;
    frame->pixels.assign(std::size_t{1920} * 1080 * 4, 1);
    frame->frame_id = 55;
    // Pointer input needs frames that show the whole display; the partial frame in a later test is
    // refused.
    frame->full_content = true;
    // The live frame and the exported one share one object, so the pixels under the pointer
    // compare as unchanged.
    app.session.state->latest = frame;
    auto exported = std::make_shared<ExportedFrame>();
    exported->frame = frame;
    exported->windows = {WindowServerWindow{app.window_frame, 7, ScriptedApp::kPid, 0, true}};
    app.session.latest_exported = exported;
  }

  // One window as the macOS window list describes it. The number, owner, layer and sharing state
  // stay fixed, so a test that passes another rectangle changes the bounds alone.
  static json::Object window_entry(platform::RectF f) {
    return json::Object{
        {"kCGWindowNumber", 7},
        {"kCGWindowOwnerPID", ScriptedApp::kPid},
        {"kCGWindowLayer", 0},
        {"kCGWindowSharingState", 1},
        {"kCGWindowBounds", json::Object{{"X", f.x}, {"Y", f.y}, {"Width", f.width}, {"Height", f.height}}}};
  }

  cw::Request click(double x, double y) {
    // 55 is the id of the exported frame, and the anchor's region is the rectangle of the button
    // added in the constructor.
    return cw::Request{cw::input::PointerInput{
        cw::Pointer{55, std::nullopt, "click", cw::Anchor{{x, y}, {200, 200, 100, 40}}, std::nullopt, std::nullopt}}};
  }

  json::Object input(const cw::Request& request, bool dispatch) {
    return handle_input(app.p, app.flags, app.session, request, dispatch);
  }

  struct App : ScriptedApp {
    App() : ScriptedApp(0) {}
    // Covers x from 100 to 900 and y from 100 to 700, which contains the button.
    platform::RectF window_frame{100, 100, 800, 600};
  } app;
  platform::AxRef button;
};

class Pointing : public ::testing::Test, public PointedApp {};

TEST_F(Pointing, AClickIsTiedToItsFrameAndReportsThePixelsUnderIt) {
  const auto request = click(250, 220);
  ASSERT_EQ(input(request, false), kReady);
  // The target region is unchanged because live and exported pixels are the same. The destination
  // is null because a click has none.
  EXPECT_EQ(
      input(request, true),
      (json::Object{{"dispatch", "submitted"},
                    {"executed", true},
                    {"pointer_observation", json::Object{{"coordinate_space", "source_pixels"},
                                                         {"destination_region_unchanged", nullptr},
                                                         {"target_region_unchanged", true}}},
                    {"pointer_target", json::Object{{"ax_pid", 42}, {"frame_id", 55}, {"pid", 42}, {"window_id", 7}}},
                    {"verified", false}}));
  // Event types 1 and 2 are left button down and up, followed by button 0, click count 1 and the
  // point, which here equals the frame's pixel coordinates.
  EXPECT_EQ(app.world.input.log(),
            (std::vector<std::string>{"mouse 1 0 1 250.000000 220.000000", "mouse 2 0 1 250.000000 220.000000"}));
  EXPECT_TRUE(app.session.last_pointer_input.has_value());
}

TEST_F(Pointing, ChangesBeforeDispatchRefuseThePointer) {
  struct Case {
    std::string name;
    std::function<void(PointedApp&)> change;
    std::string error;
  };
  // Each change is small on purpose: one point of window movement, or a 20 by 20 element that
  // covers (250, 220) but not the whole button, is enough to refuse the click.
  const Case cases[] = {
      {"the window moved by one point",
       [](PointedApp& t) { t.app.world.set_window_list(json::Array{window_entry({101, 100, 800, 600})}); },
       "macos_pointer_target_changed: The receiving window or overlapping windows changed since the observation"},
      {"another element is under the point",
       [](PointedApp& t) { t.app.add("cover", "AXStaticText", "Cover", {240, 210, 20, 20}); },
       "macos_pointer_target_changed: The receiving window or Accessibility target changed before input"},
      {"a physical button is held", [](PointedApp& t) { t.app.world.input.set_button_held(true); },
       "A physical mouse button is held"},
      {"a newer frame is only partly the display",
       [](PointedApp& t) {
         // The frame is copied first because the exported frame shares the same object; editing it
         // in place would change the evidence as well as the live frame.
         auto partial = std::make_shared<Frame>(*t.app.session.state->latest);
         partial->full_content = false;
         t.app.session.state->latest = partial;
       },
       "The capture transform changed"},
  };
  for (const auto& c : cases) {
    PointedApp t;
    const auto request = t.click(250, 220);
    ASSERT_EQ(t.input(request, false), kReady) << c.name;
    c.change(t);
    EXPECT_EQ(t.input(request, true).at("error"), json::Value(c.error.c_str())) << c.name;
    EXPECT_TRUE(t.app.world.input.log().empty()) << c.name;
  }

  // A frame that was never served cannot be pinned.
  auto other = click(250, 220);
  // The frame served has id 55, so 54 names one that the session does not hold.
  std::get<cw::input::PointerInput>(other.value).pointer.frame = 54;
  EXPECT_EQ(input(other, false), refused("The visual observation is no longer pinned"));
}

}  // namespace
}  // namespace kovra::capture_helper

namespace kovra::capture_helper {
namespace {

// Each anchor gets a 10 by 10 region around its point: {250, 300} gives {245, 295, 10, 10}. The
// subtraction is unsigned, so both coordinates must be at least 5.
cw::Request pointer_request(std::string kind, cw::FramePoint from, std::optional<cw::FramePoint> to = std::nullopt,
                            std::optional<std::int32_t> scroll = std::nullopt) {
  auto anchor = [](cw::FramePoint p) {
    return cw::Anchor{
        p, cw::FrameRegion{static_cast<std::uint32_t>(p.x) - 5, static_cast<std::uint32_t>(p.y) - 5, 10, 10}};
  };
  std::optional<cw::Anchor> destination;
  if (to) destination = anchor(*to);
  return cw::Request{cw::input::PointerInput{cw::Pointer{55, std::nullopt, kind, anchor(from), destination, scroll}}};
}

TEST_F(Pointing, EventSequencesOfEachKindAndTheDragPath) {
  // A small window of another application in front, above the drag's straight path.
  const platform::RectF small{400, 150, 50, 50};
  // The front window comes first in the list, so window 8 stands before window 7.
  app.world.set_window_list(json::Array{
      json::Object{{"kCGWindowNumber", 8},
                   {"kCGWindowOwnerPID", 43},
                   {"kCGWindowLayer", 0},
                   {"kCGWindowSharingState", 1},
                   {"kCGWindowBounds", json::Object{{"X", 400}, {"Y", 150}, {"Width", 50}, {"Height", 50}}}},
      window_entry(app.window_frame)});
  // The served frame's list gets the same window in the same place; otherwise the preflight would
  // see windows that differ from the observation.
  app.session.latest_exported->windows.insert(app.session.latest_exported->windows.begin(),
                                              WindowServerWindow{small, 8, 43, 0, true});
  platform::ScriptedNode other;
  other.pid = 43;
  other.attributes["AXRole"] = platform::AxValue{std::string("AXWindow")};
  other.attributes["AXPosition"] = platform::AxValue{platform::PointF{small.x, small.y}};
  other.attributes["AXSize"] = platform::AxValue{platform::AxSize{small.width, small.height}};
  const auto other_window = app.world.add_node("small", std::move(other));
  // The node refers to itself as its window, so this can be set only once adding it has returned
  // its reference.
  app.world.set_attribute(other_window, "AXWindow", platform::AxValue{other_window});
  app.world.set_process_start(43, 999);
  // The small window is tested first because it is in front; every other point belongs to window
  // 7. The lambda holds references to locals, which live until the test ends.
  app.world.input.set_window_at([&](platform::PointF at) -> std::optional<std::int64_t> {
    if (at.x >= small.x && at.x < small.x + small.width && at.y >= small.y && at.y < small.y + small.height) return 8;
    return 7;
  });

  struct Case {
    std::string name;
    cw::Request request;
    std::vector<std::string> log;  // empty when refused
    std::string error;
  };
  // A double click sends two down and up pairs with click counts 1 and 2. The drag covers 400
  // pixels in eight steps of 50 and reaches its end point before the button is released. Across
  // the small window, the third step lands on x = 400, inside window 8, so the drag is refused
  // although both ends are in window 7. A drag ending at x = 420 fails earlier, on its end point.
  const Case cases[] = {
      {"double click", pointer_request("double_click", {250, 300}),
       {"mouse 1 0 1 250.000000 300.000000", "mouse 2 0 1 250.000000 300.000000", "mouse 1 0 2 250.000000 300.000000",
        "mouse 2 0 2 250.000000 300.000000"},
       ""},
      {"right click", pointer_request("right_click", {250, 300}),
       {"mouse 3 1 1 250.000000 300.000000", "mouse 4 1 1 250.000000 300.000000"}, ""},
      {"scroll to the target's process", pointer_request("scroll", {250, 300}, std::nullopt, -120),
       {"scroll 250.000000 300.000000 -120 42"}, ""},
      {"drag below the small window", pointer_request("drag", {250, 300}, cw::FramePoint{650, 300}),
       {"mouse 1 0 1 250.000000 300.000000", "mouse 6 0 1 300.000000 300.000000", "mouse 6 0 1 350.000000 300.000000",
        "mouse 6 0 1 400.000000 300.000000", "mouse 6 0 1 450.000000 300.000000", "mouse 6 0 1 500.000000 300.000000",
        "mouse 6 0 1 550.000000 300.000000", "mouse 6 0 1 600.000000 300.000000", "mouse 6 0 1 650.000000 300.000000",
        "mouse 2 0 1 650.000000 300.000000"},
       ""},
      {"drag across the small window", pointer_request("drag", {250, 170}, cw::FramePoint{650, 170}), {},
       "macos_pointer_target_changed: A drag point routes to a different window"},
      {"drag into the small window", pointer_request("drag", {250, 170}, cw::FramePoint{420, 170}), {},
       "macos_pointer_target_changed: Drag endpoints must be inside the same window"},
  };
  for (const auto& c : cases) {
    // All cases share one application and its log keeps growing, so the length is noted here and
    // only the events after it are compared.
    const auto before = app.world.input.log().size();
    const auto ready = input(c.request, false);
    // The refused drags fail at the preflight already, before the button could go down, so no
    // dispatch is tried for them.
    if (c.log.empty()) {
      EXPECT_EQ(ready.at("error"), json::Value(c.error.c_str())) << c.name;
      continue;
    }
    ASSERT_EQ(ready, kReady) << c.name << ": " << json::to_string(ready);
    app.refresh_evidence();
    const auto done = input(c.request, true);
    EXPECT_EQ(done.at("executed"), true) << c.name << ": " << json::to_string(done);
    const auto log = app.world.input.log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()), c.log) << c.name;
  }
}

}  // namespace
}  // namespace kovra::capture_helper

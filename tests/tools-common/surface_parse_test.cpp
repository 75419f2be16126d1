// A model's batch for either action tool: every problem text, the rewrites, the observe aliases
// and the limits, in one table; then the refusal record the engine hands back.

#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_batch.hpp"
#include "kovra/tools_common/surface_parse.hpp"

namespace kovra::tools_common::surface {
namespace {

// Second argument of parse_for and parse_batch_for: true asks for the browser tool, false for the
// desktop one. The same step can fare differently under each. A scroll with only dy is accepted
// for the browser with x and y filled in as 0.0, and refused for the desktop because it needs a
// position.
constexpr bool kBrowser = true;
constexpr bool kDesktop = false;

// Repeats one step count times, so that the rows on batch size need not spell out fifty steps. A
// count of 2 gives {"steps":[S,S]} and a count of 0 gives an empty list. The step is pasted in as
// text, so it has to be valid JSON itself, or the row stops at the json::parse check in the test.
std::string steps_of(int count, const std::string& step) {
  std::string out = R"({"steps":[)";
  // The comma goes before each step but the first, which leaves none trailing for the JSON parser
  // to reject. The parentheses are required: + binds tighter than ?:, so without them the step
  // would join the empty alternative only.
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + step;
  return out + "]}";
}

// Rows fill this struct by position, and three of the members are strings, so two swapped values
// would still compile. A row takes one of three forms: a problem, an accepted text, or neither, in
// which case acceptance alone is checked.
struct Case {
  bool browser;
  // JSON text of the whole arguments value, not only of an object: the rows holding true and "x"
  // check what is said when the value is not a batch at all.
  std::string args;
  std::string problem;   // empty: the batch is accepted
  std::string accepted;  // for an accepted batch: its steps and observe written back, compact
};

// Encodes the typed steps rather than echoing the input, so defaults and rewrites become visible.
// A browser scroll given only dy comes back with x 0.0, y 0.0 and dx 0, and a click that had just
// an id comes back as press.
std::string written(const Batch& batch) {
  json::Array steps;
  for (const auto& s : batch.steps) steps.push_back(encode_step(s));
  json::Object out;
  // The accepted texts put steps ahead of observe and are compared as plain strings, so the order
  // of the members counts.
  out["steps"] = std::move(steps);
  // The enum's number is the index into the names, so the enumerators and kObserveAfterNames must
  // keep the same order.
  out["observe"] = std::string(kObserveAfterNames[static_cast<std::size_t>(batch.observe)]);
  return json::to_string(json::Value(std::move(out)));
}

// The rows also pin which check speaks first. Rewriting comes before the search for stray members:
// a click with an id and a ctrl modifier is reported as press not taking `modifiers`. A blank id
// counts as absent when a position could replace it (move needs x and y, or id), but for press it
// is reported as an empty id.
TEST(SurfaceParse, ProblemsRewritesAliasesAndLimits) {
  // Repeated for the two rows on batch size: 51 copies are one too many and 50 are just allowed.
  // The id must not be blank, or the row of 50 would be refused for an empty id.
  const std::string press = R"({"kind":"press","id":"c1"})";
  // Problems are matched in full, including the order in which kinds and fields are listed, so
  // adding a step kind means updating several rows. Steps count from 0. With several faults in one
  // step, the expected text names the first that is refused: for a null, b {} and c 0, the null is
  // dropped and `b` is named, so `c` is not mentioned.
  const std::vector<Case> cases = {
      // The observe choice: aliases after trimming and full lower-casing; its problems carry no step.
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":" Screenshots "})", "",
       R"({"steps":[{"kind":"back"}],"observe":"screenshot"})"},
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":false})", "",
       R"({"steps":[{"kind":"back"}],"observe":"none"})"},
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":null})", "",
       R"({"steps":[{"kind":"back"}],"observe":"auto"})"},
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":true})", "",
       R"({"steps":[{"kind":"back"}],"observe":"auto"})"},
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":"A11Y"})", "",
       R"({"steps":[{"kind":"back"}],"observe":"controls"})"},
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":"visible"})",
       "observe \"visible\" is not known; use auto, none, controls or screenshot.", ""},
      {kBrowser, R"({"steps":[{"kind":"back"}],"observe":1})", "observe must be auto, none, controls or screenshot.",
       ""},
      {kDesktop, R"({"steps":[{"kind":"wait"}],"observe":["none"]})",
       "observe must be auto, none, controls or screenshot.", ""},
      // Kinds each tool admits.
      {kDesktop, R"({"steps":[{"kind":"navigate","url":"https://a.example"}]})",
       "Step 0: navigate is not a desktop_action step; it takes press, set_text, select, toggle, focus_window, open, "
       "click, double_click, right_click, move, drag, scroll, type, key, copy, paste, wait.",
       ""},
      {kBrowser, R"({"steps":[{"kind":"back"},{"kind":"type","text":"x"}]})",
       "Step 1: type is not a browser_action step; it takes navigate, new_tab, select_tab, close_tab, back, press, "
       "set_text, select, toggle, click, double_click, right_click, move, drag, scroll, key, wait.",
       ""},
      // Stray members: empty ones go, anything else is refused.
      {kBrowser, R"({"steps":[{"kind":"back","url":"https://a.example"}]})",
       "Step 0 (back) does not take `url`; back uses no other fields.", ""},
      {kBrowser, R"({"steps":[{"kind":"back","url":null,"tab":"","x":[]}]})", "",
       R"({"steps":[{"kind":"back"}],"observe":"auto"})"},
      {kDesktop, R"({"steps":[{"kind":"type","text":"x","id":" "}]})",
       "Step 0 (type) does not take `id`; type uses text.", ""},
      {kDesktop, R"({"steps":[{"kind":"type","text":"x","on":false}]})",
       "Step 0 (type) does not take `on`; type uses text.", ""},
      {kDesktop, R"({"steps":[{"kind":"type","text":"x","a":null,"b":{},"c":0}]})",
       "Step 0 (type) does not take `b`; type uses text.", ""},
      // Rewrites: press with keys is a key step; click with an id and no position is a press.
      {kBrowser, R"({"steps":[{"kind":"press","keys":"Enter"}]})", "",
       R"({"steps":[{"kind":"key","keys":"Enter"}],"observe":"auto"})"},
      {kBrowser, R"({"steps":[{"kind":"click","id":"c4","x":null}]})", "",
       R"({"steps":[{"kind":"press","id":"c4"}],"observe":"auto"})"},
      {kBrowser, R"({"steps":[{"kind":"click","id":"c4","x":3,"y":4}]})",
       "Step 0 (click) does not take `id`; click uses x, y, modifiers.", ""},
      {kBrowser, R"({"steps":[{"kind":"click","id":"c4","modifiers":["ctrl"]}]})",
       "Step 0 (press) does not take `modifiers`; press uses id.", ""},
      {kBrowser, R"({"steps":[{"kind":"click","id":"c4","modifiers":[]}]})", "",
       R"({"steps":[{"kind":"press","id":"c4"}],"observe":"auto"})"},
      // Removals and needs.
      {kDesktop, R"({"steps":[{"kind":"scroll","dy":1}]})", "Step 0 (scroll) needs x and y.", ""},
      {kBrowser, R"({"steps":[{"kind":"scroll","dy":1}]})", "",
       R"({"steps":[{"kind":"scroll","x":0.0,"y":0.0,"dx":0,"dy":1}],"observe":"auto"})"},
      {kBrowser, R"({"steps":[{"kind":"move","id":"  "}]})", "Step 0 (move) needs x and y, or id.", ""},
      {kDesktop, R"({"steps":[{"kind":"right_click"}]})", "Step 0 (right_click) needs x and y, or id.", ""},
      {kDesktop, R"({"steps":[{"kind":"drag","from":[1,2]}]})", "Step 0 (drag) needs from and to, or id and to_id.",
       ""},
      {kDesktop, R"({"steps":[{"kind":"drag","id":"a","from":[1,2],"to":[3,4]}]})",
       "Step 0 (drag): id and to_id go together", ""},
      {kDesktop, R"({"steps":[{"kind":"wait","appears":" ","seconds":null}]})", "",
       R"({"steps":[{"kind":"wait"}],"observe":"auto"})"},
      // Reading: the reader's own description of the first fault.
      {kBrowser, R"({"steps":[{"kind":"Press","id":"c"}]})",
       "Invalid browser_action: unknown variant `Press`, expected one of `press`, `set_text`, `select`, `toggle`, "
       "`focus_window`, `open`, `click`, `double_click`, `right_click`, `move`, `drag`, `scroll`, `type`, `key`, "
       "`copy`, `paste`, `wait`, `navigate`, `new_tab`, `select_tab`, `close_tab`, `back` at $.steps[0].kind",
       ""},
      {kDesktop, R"({"steps":[{"kind":"click","x":1}]})", "Invalid desktop_action: missing field `y` at $.steps[0]",
       ""},
      {kDesktop, R"({"steps":[{"kind":"scroll","x":1,"y":1,"dy":1.5}]})",
       "Invalid desktop_action: invalid type: floating point `1.5`, expected i32 at $.steps[0].dy", ""},
      {kDesktop, R"({"steps":[{"kind":"scroll","x":1,"y":1,"dy":3.0}]})",
       "Invalid desktop_action: invalid type: floating point `3.0`, expected i32 at $.steps[0].dy", ""},
      {kDesktop, R"({"steps":[{"kind":"scroll","x":1,"y":1,"dy":3000000000}]})",
       "Invalid desktop_action: invalid value: integer `3000000000`, expected i32 at $.steps[0].dy", ""},
      {kDesktop, R"({"steps":[],"extra":1})",
       "Invalid desktop_action: unknown field `extra`, expected `steps` or `observe` at $", ""},
      {kDesktop, R"({"observe":"none"})", "Invalid desktop_action: missing field `steps` at $", ""},
      {kDesktop, R"(true)", "Invalid desktop_action: invalid type: boolean `true`, expected struct Batch at $", ""},
      {kDesktop, R"("x")", "Invalid desktop_action: invalid type: string \"x\", expected struct Batch at $", ""},
      {kDesktop, R"({"steps":[{"kind":"click","x":1,"y":2,"modifiers":["fn"]}]})",
       "Invalid desktop_action: unknown variant `fn`, expected one of `ctrl`, `shift`, `alt`, `super` at "
       "$.steps[0].modifiers[0]",
       ""},
      {kDesktop, R"({"steps":[7]})",
       "Invalid desktop_action: invalid type: integer `7`, expected internally tagged enum Step at $.steps[0]", ""},
      // Counts: checked after reading, so a step's own fault comes first.
      {kDesktop, R"({"steps":[]})", "desktop_action needs at least one step", ""},
      {kBrowser, steps_of(51, press), "browser_action takes at most 50 steps; split the work into several calls", ""},
      {kBrowser, steps_of(50, press), "", ""},
      // Typed checks.
      {kDesktop, R"({"steps":[{"kind":"press","id":" "}]})", "Step 0 (press): id is empty", ""},
      {kDesktop, R"({"steps":[{"kind":"toggle","id":""}]})", "Step 0 (toggle): id is empty", ""},
      {kDesktop, R"({"steps":[{"kind":"focus_window","window":""}]})", "Step 0 (focus_window): window is empty", ""},
      {kDesktop, R"({"steps":[{"kind":"open","target":"\t"}]})", "Step 0 (open): target is empty", ""},
      {kDesktop, R"({"steps":[{"kind":"click","x":-1,"y":2}]})", "Step 0 (click): x and y must be screenshot pixels",
       ""},
      {kDesktop, R"({"steps":[{"kind":"click","x":-0.0,"y":2}]})", "", ""},
      {kDesktop, R"({"steps":[{"kind":"move","x":1,"y":-2}]})", "Step 0 (move): x and y must be screenshot pixels", ""},
      {kDesktop, R"({"steps":[{"kind":"drag","from":[1,-2],"to":[3,4]}]})",
       "Step 0 (drag): from and to must be screenshot pixels", ""},
      {kDesktop, R"({"steps":[{"kind":"scroll","x":1,"y":1,"dx":0,"dy":0}]})",
       "Step 0 (scroll): dx or dy must be non-zero", ""},
      {kDesktop, R"({"steps":[{"kind":"scroll","x":1,"y":1,"dy":50}]})", "", ""},
      {kDesktop, R"({"steps":[{"kind":"scroll","x":1,"y":1,"dy":-51}]})",
       "Step 0 (scroll): scroll at most 50 steps at a time", ""},
      {kDesktop, R"({"steps":[{"kind":"key","keys":"ctrl+"}]})",
       "Step 0 (key): \"ctrl+\" is not a key; use names like enter, tab, ctrl+s", ""},
      {kDesktop, R"({"steps":[{"kind":"key","keys":"Fn+a"}]})",
       "Step 0 (key): \"fn\" is not a modifier; use ctrl, shift, alt or super", ""},
      {kDesktop, R"({"steps":[{"kind":"wait","seconds":60}]})", "", ""},
      {kDesktop, R"({"steps":[{"kind":"wait","seconds":60.5}]})", "Step 0 (wait): seconds must be between 0 and 60",
       ""},
      {kBrowser, R"({"steps":[{"kind":"navigate","url":"https://user@a.example/"}]})",
       "Step 0 (navigate): url must be an http or https address without a user name or password", ""},
      {kBrowser, R"({"steps":[{"kind":"new_tab","url":"file:///etc/passwd"}]})",
       "Step 0 (new_tab): url must be an http or https address without a user name or password", ""},
      {kBrowser, R"({"steps":[{"kind":"navigate","url":"/relative"}]})",
       "Step 0 (navigate): url must be an http or https address without a user name or password", ""},
      {kBrowser, R"({"steps":[{"kind":"navigate","url":"https://vi.wikipedia.org/wiki/Hà Nội"}]})", "", ""},
      {kBrowser, R"({"steps":[{"kind":"select_tab","tab":" "}]})", "Step 0 (select_tab): tab is empty", ""},
      {kBrowser, R"({"steps":[{"kind":"back"},{"kind":"press","id":""}]})", "Step 1 (press): id is empty", ""},
  };
  // The EXPECT checks let the loop go on to the next row, while a failed ASSERT leaves the whole
  // test, so the rows after it do not run.
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    // Catches a typing slip in the table itself, before the value is dereferenced on the next
    // line.
    ASSERT_TRUE(args) << c.args;
    auto batch = parse_for(*args, c.browser);
    // An empty problem is what marks a row as accepted, so a refused row must always give its
    // text.
    if (c.problem.empty()) {
      // The streamed message is evaluated only when the assertion fails, which is why error() may
      // be named here: an accepted batch has none to read.
      ASSERT_TRUE(batch) << c.args << " -> " << batch.error().message;
      // Rows that leave both texts empty, such as the fifty presses or the click at x -0.0, stop
      // at acceptance, and how they are written back is not compared.
      if (!c.accepted.empty()) {
        EXPECT_EQ(written(*batch), c.accepted) << c.args;
      }
    } else {
      // Has to be an ASSERT, since the next check reads an error that exists only when the batch
      // was refused.
      ASSERT_FALSE(batch) << c.args;
      EXPECT_EQ(batch.error().message, c.problem) << c.args;
    }
  }
}

// Walks each canonical name with the spellings that must lead to it. Some forms carry capitals or
// outer white space, among it a tab, a newline, the no-break space U+00A0 and the ideographic
// space U+3000, so trimming only ASCII blanks would fail here. The empty string belongs to auto.
TEST(SurfaceParse, EveryObserveSpelling) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> spellings = {
      {"auto", {"", "auto", "default", "AUTO", "\u00a0Default\u3000"}},
      {"none", {"no", "off", "none", "nothing", " Off "}},
      {"controls", {"a11y", "text", "control", "controls", "semantic", "accessibility", "\tSemantic\n"}},
      {"screenshot",
       {"all", "both", "full", "image", "visual", "screen", "combined", "screenshot", "screenshots", "BOTH"}},
  };
  for (const auto& [canonical, forms] : spellings) {
    for (const auto& form : forms) {
      // Built as a value instead of being pasted into JSON text, because a form with a raw tab or
      // newline would need escaping there. The object is moved away below, so each form starts
      // with a new one.
      json::Object args;
      // A valid step is needed even though only observe is under test; without one the batch would
      // be refused for its steps.
      args["steps"] = json::parse(R"([{"kind":"back"}])").value();
      args["observe"] = form;
      json::Value value(std::move(args));
      auto batch = parse_for(value, kBrowser);
      ASSERT_TRUE(batch) << form << " -> " << batch.error().message;
      // Compares the name reached through the enum, so two spellings of one choice must end at the
      // same enumerator.
      EXPECT_EQ(kObserveAfterNames[static_cast<std::size_t>(batch->observe)], canonical) << form;
    }
  }
  // Only whole spellings count, and the refusal quotes what was looked up.
  for (const std::string form : {"screenshot!", "autos", "non e", "\u00a0Visible\u00a0"}) {
    // Same construction as above, now for forms that must fail: a known word with a character
    // added, or with a blank inside it, is not matched.
    json::Object args;
    args["steps"] = json::parse(R"([{"kind":"back"}])").value();
    args["observe"] = form;
    json::Value value(std::move(args));
    auto batch = parse_for(value, kBrowser);
    ASSERT_FALSE(batch) << form;
    // The quote after observe tells this refusal from the one for a value of the wrong type, which
    // reads "observe must be" and quotes nothing. Only the start is compared because the quoted
    // part differs from form to form.
    EXPECT_TRUE(batch.error().message.starts_with("observe \"")) << batch.error().message;
  }
  auto visible = json::parse(R"({"steps":[{"kind":"back"}],"observe":"\u00a0Visible\u00a0"})").value();
  EXPECT_EQ(parse_for(visible, kBrowser).error().message,
            "observe \"visible\" is not known; use auto, none, controls or screenshot.");
}

// parse_for reports the bare problem as its message; parse_batch_for wraps the same problem in a
// record with code, reason and evidence, which is what this test unpacks.
TEST(SurfaceParse, RefusalLeavesTheCallersArgumentsAndNamesTheTool) {
  // Both members would need tidying: observe has a leading blank and a capital, and the step has a
  // stray url. Any clean-up done in place would therefore show in the comparison with the copy
  // taken next.
  const auto args = json::parse(R"({"steps":[{"kind":"back","url":"x"}],"observe":" None"})").value();
  const auto before = args;
  auto batch = parse_batch_for(args, kBrowser);
  ASSERT_FALSE(batch);
  EXPECT_EQ(args, before);
  auto rejected = agent_core::invocation::RejectedBeforeDispatch::from(batch.error());
  // Guards the arrows below: an error that yields no record ends the test here.
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->code, "invalid_browser_action");
  // The reason names neither the step nor the field; those stand in evidence.problem, to which it
  // points.
  EXPECT_EQ(rejected->reason,
            "The batch was not sent because a step does not fit the tool; see evidence.problem, fix that step and "
            "send the batch again.");
  // The same sentence that the table above expects from parse_for for a back step with a url, as
  // the sole member of the evidence.
  EXPECT_EQ(json::to_string(rejected->evidence),
            R"({"problem":"Step 0 (back) does not take `url`; back uses no other fields."})");

  // An empty list of steps reads without fault and is refused by the count check, so a refusal of
  // that sort gets a record too. The code changes with the tool: invalid_desktop_action here,
  // invalid_browser_action above.
  auto desktop = parse_batch_for(json::parse(R"({"steps":[]})").value(), kDesktop);
  ASSERT_FALSE(desktop);
  EXPECT_EQ(agent_core::invocation::RejectedBeforeDispatch::from(desktop.error())->code, "invalid_desktop_action");
}

}  // namespace
}  // namespace kovra::tools_common::surface

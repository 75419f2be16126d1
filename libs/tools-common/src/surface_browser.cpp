// The browser tool's argument schemas, built member by member in their fixed order.

#include "kovra/tools_common/surface_browser.hpp"

#include <array>
#include <utility>

namespace kovra::tools_common::surface::browser {
namespace {

using namespace std::string_view_literals;

// These are the kinds offered to the model. The parser keeps its own list, kBrowserKinds, with the
// same entries; a kind added only here would be offered and then refused.
constexpr std::array kKinds = {"navigate"sv,     "new_tab"sv,     "select_tab"sv, "close_tab"sv, "back"sv,
                               "press"sv,        "set_text"sv,    "select"sv,     "toggle"sv,    "click"sv,
                               "double_click"sv, "right_click"sv, "move"sv,       "drag"sv,      "scroll"sv,
                               "key"sv,          "wait"sv};

// Without a description the member is left out entirely, as for the numbers inside a point.
json::Object typed(std::string_view type, std::string_view description = {}) {
  json::Object out;
  out["type"] = std::string(type);
  if (!description.empty()) out["description"] = std::string(description);
  return out;
}

// A point is an array of exactly two numbers, x then y, for example [120, 48]. Pixel rules such as
// "not negative" are checked later by the parser.
json::Object point() {
  json::Object out;
  out["type"] = "array";
  out["items"] = typed("number");
  out["minItems"] = 2;
  out["maxItems"] = 2;
  return out;
}

// All kinds share one flat object, so the schema cannot say which members belong together. The
// descriptions tell the model, and precheck enforces it through members_of.
json::Object step() {
  json::Array kinds;
  for (auto k : kKinds) kinds.emplace_back(std::string(k));
  json::Object kind;
  kind["type"] = "string";
  kind["enum"] = std::move(kinds);
  json::Object properties;
  properties["kind"] = std::move(kind);
  properties["url"] = typed("string", "navigate, new_tab: an http or https address.");
  properties["tab"] = typed("string", "select_tab: a tab id from the observation.");
  // The description leaves click out: a click that has an id but not both coordinates is rewritten
  // to press by the parser.
  properties["id"] = typed("string",
                           "Control id from the observation (press, set_text, select, toggle, double_click, "
                           "right_click, move, drag; optional for key).");
  properties["to_id"] = typed("string", "drag: the control to drop on.");
  properties["text"] = typed("string", "set_text: the field's whole new value.");
  properties["option"] = typed("string", "select: the option's visible name.");
  properties["on"] = typed("boolean", "toggle: true checks, false unchecks; omit to flip.");
  properties["keys"] = typed("string", "key: one key, for example enter, tab, escape, down.");
  // The wording speaks of click, but the parser also takes x and y for double_click, right_click,
  // move and scroll.
  properties["x"] = typed("number", "click: screenshot pixel.");
  properties["y"] = typed("number", "click: screenshot pixel.");
  properties["from"] = point();
  properties["to"] = point();
  // The parser refuses a scroll of 0 and anything beyond 50 in either direction; the schema states
  // neither limit.
  properties["dy"] = typed("integer", "scroll: pages down (negative: up).");
  // The range of 0 to 60 is not part of the schema; typed_problem checks it after reading.
  properties["seconds"] = typed("number", "wait: seconds to pause, or the longest wait for `appears` (default 10).");
  properties["appears"] = typed("string", "wait until this text is on the page.");
  json::Object out;
  out["type"] = "object";
  out["additionalProperties"] = false;
  // Only kind is required, because each other member belongs to some kinds and not to others.
  out["required"] = json::Array{"kind"};
  out["properties"] = std::move(properties);
  return out;
}

}  // namespace

json::Value action_schema() {
  json::Object steps;
  steps["type"] = "array";
  steps["minItems"] = 1;
  // Must agree with the parser's limit, kMaxBatchSteps, whose error message also says 50.
  steps["maxItems"] = 50;
  steps["items"] = step();
  json::Object properties;
  properties["steps"] = std::move(steps);
  // A plain string without an enum, so other spellings fit the schema too. The parser maps them,
  // for example "a11y" to controls, and refuses those it does not know.
  properties["observe"] = typed("string",
                                "What to look at after the batch: auto (default; controls and text, with a screenshot "
                                "after pixel steps), none, controls or screenshot.");
  json::Object out;
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["required"] = json::Array{"steps"};
  out["properties"] = std::move(properties);
  return out;
}

// No member is required, so an empty object is a valid request. Unlike observe in the action
// schema, include is limited to its four listed spellings.
json::Value observe_schema() {
  json::Object include;
  include["type"] = "string";
  include["enum"] = json::Array{"auto", "both", "controls", "screenshot"};
  include["description"] = "Default auto: controls and text. both or screenshot to see the page.";
  json::Object properties;
  properties["include"] = std::move(include);
  properties["find"] = typed("string",
                             "Text to find on the page: returns the controls whose label contains it and the text "
                             "around its first match.");
  properties["more"] = typed("string", "The `more` value of the previous observation, to continue a long page.");
  json::Object out;
  out["type"] = "object";
  out["additionalProperties"] = false;
  out["properties"] = std::move(properties);
  return out;
}

}  // namespace kovra::tools_common::surface::browser

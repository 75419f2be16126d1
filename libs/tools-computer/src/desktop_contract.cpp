// The desktop tools' argument schemas, built member by member in the order the model sees.

#include "kovra/tools_computer/desktop_contract.hpp"

namespace kovra::tools_computer::desktop {
namespace {

// Without a description the member is left out altogether, not written as null: typed("string")
// gives just {"type": "string"}, to which a caller can still add members such as enum.
json::Object typed(const char* type, const char* description = nullptr) {
  json::Object out{{"type", type}};
  if (description != nullptr) out["description"] = description;
  return out;
}

// All four members are required together, so a region with only x and y does not match the schema.
json::Object region() {
  json::Object properties;
  for (const char* name : {"x", "y", "width", "height"}) properties[name] = json::Object{{"type", "integer"}};
  return json::Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"required", json::Array{"x", "y", "width", "height"}},
                      {"properties", std::move(properties)}};
}

// One flat object serves every kind of step. Only kind can be required, since the other members
// depend on it: {"kind": "press"} without an id matches this schema, and the descriptions alone
// tell which members go with which kind. A member not listed here is refused.
json::Object step_object() {
  // Exactly two numbers: [120, 80] matches, [120] does not. Both from and to take a copy.
  const json::Object point{
      {"type", "array"}, {"items", json::Object{{"type", "number"}}}, {"minItems", 2}, {"maxItems", 2}};
  // With no minimum count or uniqueness rule, an empty list and a repeated modifier also match.
  const json::Object modifiers{
      {"type", "array"},
      {"items", json::Object{{"type", "string"}, {"enum", json::Array{"ctrl", "shift", "alt", "super"}}}}};
  json::Object kind = typed("string");
  // The browser's steps, such as navigate, are left out: DesktopDriver::perform_now answers those
  // with unsupported.
  kind["enum"] = json::Array{"press", "set_text", "select", "toggle", "focus_window", "open",
                             "click", "double_click", "right_click", "move", "drag", "scroll",
                             "type", "key", "copy", "paste", "wait"};
  json::Object p;
  p["kind"] = std::move(kind);
  p["id"] = typed("string",
                  "Control id from the observation (press, set_text, select, toggle). press activates a control; for "
                  "keyboard keys use kind=key, with id to focus that control first.");
  p["text"] = typed("string", "Text for set_text, type or paste.");
  // DesktopDriver::select takes the path part by part: it finds the first, presses it if the next
  // is not shown yet, and finally presses the last.
  p["option"] = typed(
      "string", "Option name for select. Where options nest, as in a menu bar, the path: \"File > Save As\u2026\".");
  // Omitted, the driver presses the control whatever its state; given, it does nothing when the
  // control already has that state.
  p["on"] = typed("boolean", "toggle: true checks, false unchecks; omit to flip.");
  p["window"] = typed("string", "Window id for focus_window.");
  p["target"] = typed("string", "open: app name, file path or URL.");
  p["x"] = typed("number", "Screenshot pixel (click, double_click, right_click, move, scroll).");
  p["y"] = typed("number", "Screenshot pixel.");
  p["from"] = point;
  p["to"] = point;
  p["dx"] = typed("integer", "scroll steps right (negative: left).");
  p["dy"] = typed("integer", "scroll steps down (negative: up).");
  p["modifiers"] = modifiers;
  p["keys"] = typed("string", "key: for example enter, tab, escape, ctrl+s, ctrl+shift+t.");
  p["seconds"] = typed("number", "wait: seconds to pause, or the longest wait for `appears` (default 10).");
  // The driver ignores case and accepts a part of the name: "save" is found in "Save As".
  p["appears"] = typed("string", "wait until a control or window with this name is shown.");
  return json::Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"required", json::Array{"kind"}},
                      {"properties", std::move(p)}};
}

}  // namespace

// Nothing is required, so an empty object is a valid request.
json::Value observe_schema() {
  json::Object include = typed("string",
                               "Default auto: controls, with a screenshot only when the window has no usable controls. "
                               "both or screenshot to see the screen.");
  // The description is taken out and added again after enum, which gives the order type, enum,
  // description.
  include.erase("description");
  include["enum"] = json::Array{"auto", "both", "controls", "screenshot"};
  include["description"] =
      "Default auto: controls, with a screenshot only when the window has no usable controls. both or screenshot to "
      "see the screen.";
  json::Object properties;
  properties["include"] = std::move(include);
  properties["window"] = typed("string", "Window id to list controls of, instead of the focused window.");
  properties["find"] = typed("string", "Text to find in control names or values, in every window.");
  properties["read"] = typed("string", "Control id whose full text to return.");
  properties["more"] = typed("string", "The `more` value of the previous observation.");
  properties["region"] = region();
  return json::Object{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
}

json::Value action_schema() {
  // An empty batch does not match, nor does one of 51 steps.
  json::Object steps{{"type", "array"}, {"minItems", 1}, {"maxItems", 50}, {"items", step_object()}};
  json::Object properties;
  properties["steps"] = std::move(steps);
  // The wording for auto goes with DesktopDriver::after_batch_include, which picks both after
  // pointer steps or an unfinished batch and controls otherwise; change them together.
  properties["observe"] =
      typed("string",
            "What to look at after the batch: auto (default; adds a screenshot after pointer steps or a stop), none, "
            "controls or screenshot.");
  return json::Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"required", json::Array{"steps"}},
                      {"properties", std::move(properties)}};
}

}  // namespace kovra::tools_computer::desktop

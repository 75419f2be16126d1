// Batch normalisation and checks, in the fixed order: the observe alias, the per-step pre-checks
// on the raw JSON, the strict reading, the count, then the typed checks on the read records.

#include "kovra/tools_common/surface_parse.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "kovra/base/json_errors.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_common/surface_text.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::tools_common::surface {
namespace {

using namespace std::string_view_literals;

// The two lists overlap. A kind in only one of them, such as open or navigate, gets a message from
// precheck that lists what the other tool takes.
constexpr std::array kDesktopKinds = {"press"sv, "set_text"sv, "select"sv,       "toggle"sv,      "focus_window"sv,
                                      "open"sv,  "click"sv,    "double_click"sv, "right_click"sv, "move"sv,
                                      "drag"sv,  "scroll"sv,   "type"sv,         "key"sv,         "copy"sv,
                                      "paste"sv, "wait"sv};
constexpr std::array kBrowserKinds = {"navigate"sv,     "new_tab"sv,     "select_tab"sv, "close_tab"sv, "back"sv,
                                      "press"sv,        "set_text"sv,    "select"sv,     "toggle"sv,    "click"sv,
                                      "double_click"sv, "right_click"sv, "move"sv,       "drag"sv,      "scroll"sv,
                                      "key"sv,          "wait"sv};

// The members each kind takes besides `kind`, in the order messages print them.
std::vector<std::string_view> members_of(std::string_view kind) {
  if (kind == "press") return {"id"};
  if (kind == "set_text") return {"id", "text"};
  if (kind == "select") return {"id", "option"};
  if (kind == "toggle") return {"id", "on"};
  if (kind == "focus_window") return {"window"};
  if (kind == "open") return {"target"};
  // No id here: precheck has already turned a click with an id but without both coordinates into
  // press. A click with both keeps its kind, and a filled id is then refused.
  if (kind == "click") return {"x", "y", "modifiers"};
  if (kind == "double_click") return {"x", "y", "modifiers", "id"};
  if (kind == "right_click" || kind == "move") return {"x", "y", "id"};
  if (kind == "drag") return {"from", "to", "modifiers", "id", "to_id"};
  if (kind == "scroll") return {"x", "y", "dx", "dy", "modifiers"};
  if (kind == "type") return {"text"};
  if (kind == "key") return {"keys", "id"};
  if (kind == "paste") return {"text"};
  if (kind == "wait") return {"seconds", "appears"};
  if (kind == "navigate" || kind == "new_tab") return {"url"};
  if (kind == "select_tab") return {"tab"};
  return {};  // copy, close_tab, back
}

// Takes the fixed arrays as well as the vectors from members_of; an empty list gives an empty
// text, which precheck replaces with its own wording.
template <class List>
std::string joined(const List& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  return out;
}

constexpr std::string_view kProblem = "batch_problem";

// The index counts from 0, so the first step of a batch is reported as "Step 0".
std::string step_prefix(std::size_t index, std::string_view kind) {
  return "Step " + std::to_string(index) + " (" + std::string(kind) + ")";
}

// The observe choice's accepted spellings, after trimming and lower-casing.
std::optional<std::string_view> observe_alias(std::string_view text) {
  // The left column must be lower case and trimmed, since normalise_observe compares after doing
  // both. The right column may hold only spellings the strict reading accepts.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kAliases = {{
      {"", "auto"},
      {"auto", "auto"},
      {"default", "auto"},
      {"no", "none"},
      {"off", "none"},
      {"none", "none"},
      {"nothing", "none"},
      {"a11y", "controls"},
      {"text", "controls"},
      {"control", "controls"},
      {"controls", "controls"},
      {"semantic", "controls"},
      {"accessibility", "controls"},
      {"all", "screenshot"},
      {"both", "screenshot"},
      {"full", "screenshot"},
      {"image", "screenshot"},
      {"visual", "screenshot"},
      {"screen", "screenshot"},
      {"combined", "screenshot"},
      {"screenshot", "screenshot"},
      {"screenshots", "screenshot"},
  }};
  for (const auto& [spelt, canonical] : kAliases) {
    if (spelt == text) return canonical;
  }
  return std::nullopt;
}

// Rewrites the member in place, so the strict reading that follows sees one standard spelling. A
// missing member is left missing.
Result<void> normalise_observe(json::Object& args) {
  json::Value* observe = args.if_contains("observe");
  if (observe == nullptr) return ok();
  // Null and true both mean the default. The next branch can therefore only see false, which means
  // none.
  if (observe->is_null() || (observe->is_bool() && observe->get_bool())) {
    *observe = "auto";
  } else if (observe->is_bool()) {
    *observe = "none";
  } else if (observe->is_string()) {
    // " A11Y " becomes "a11y" here and then controls.
    const std::string spelt = unicode::to_lower(unicode::trim(observe->get_string()));
    const auto canonical = observe_alias(spelt);
    if (!canonical)
      return Error::coded(kProblem, "observe \"" + json::bounded_quote(spelt) +
                                        "\" is not known; use auto, none, controls or screenshot.");
    *observe = json::Value(boost::json::string_view(canonical->data(), canonical->size()));
  } else {
    return Error::coded(kProblem, "observe must be auto, none, controls or screenshot.");
  }
  return ok();
}

bool nonblank_string(const json::Value* v) {
  return v != nullptr && v->is_string() && !unicode::is_blank(v->get_string());
}
bool is_number(const json::Value* v) { return v != nullptr && v->is_number(); }

// Tells a placeholder from a real value. The number 0 and false are real, so a stray "x": 0 is
// refused while a stray "x": null is dropped.
bool empty_value(const json::Value& v) {
  return v.is_null() || (v.is_string() && v.get_string().empty()) || (v.is_array() && v.get_array().empty());
}

// For these kinds a blank id, to_id or appears is read as not given. For others, such as set_text,
// it is kept, so typed_problem can report "id is empty".
bool loose_ids(std::string_view kind) {
  return kind == "key" || kind == "wait" || kind == "move" || kind == "drag" || kind == "right_click" ||
         kind == "double_click";
}

// Rewrites, stray members, removals and needs of one step object, on the raw JSON.
Result<void> precheck(json::Object& step, std::size_t index, bool browser) {
  // The rewrites come first because everything after them, from the tool's list to the allowed
  // members, depends on the final kind.
  json::Value* kind_value = step.if_contains("kind");
  if (kind_value != nullptr && kind_value->is_string()) {
    // A press that names keys is a keystroke, so it becomes key; an id it carries remains allowed
    // there.
    if (kind_value->get_string() == "press" && nonblank_string(step.if_contains("keys"))) *kind_value = "key";
    // A click by id without a full pixel position becomes press. {"kind": "click", "id": "b7",
    // "x": 10} turns into a press of b7, and the lone x is erased because press would refuse it.
    if (kind_value->get_string() == "click" && nonblank_string(step.if_contains("id")) &&
        !(is_number(step.if_contains("x")) && is_number(step.if_contains("y")))) {
      *kind_value = "press";
      step.erase("x");
      step.erase("y");
      // Erasing may move the remaining members inside the object, so the earlier pointer must not
      // be used again.
      kind_value = step.if_contains("kind");
    }
  }
  // A missing, non-text or unknown kind passes here on purpose of order: decode_batch reads the
  // batch next and judges it.
  if (kind_value == nullptr || !kind_value->is_string()) return ok();
  const std::string kind(kind_value->get_string());
  if (std::find(kStepKindNames.begin(), kStepKindNames.end(), kind) == kStepKindNames.end()) return ok();
  const std::string_view tool = tool_name(browser);
  const bool admitted = browser ? std::find(kBrowserKinds.begin(), kBrowserKinds.end(), kind) != kBrowserKinds.end()
                                : std::find(kDesktopKinds.begin(), kDesktopKinds.end(), kind) != kDesktopKinds.end();
  if (!admitted) {
    return Error::coded(kProblem, "Step " + std::to_string(index) + ": " + kind + " is not a " + std::string(tool) +
                                      " step; it takes " + (browser ? joined(kBrowserKinds) : joined(kDesktopKinds)) +
                                      ".");
  }
  const auto members = members_of(kind);
  // The names are copied before the loop because erasing a member disturbs both iteration and any
  // view of its key.
  std::vector<std::string> names;
  for (const auto& m : step) names.emplace_back(m.key());
  for (const auto& name : names) {
    if (name == "kind" || std::find(members.begin(), members.end(), name) != members.end()) continue;
    // A stray member with a real value stops the batch, since dropping it would change what was
    // asked. An empty one carries nothing and is removed.
    if (!empty_value(step.at(name))) {
      const std::string uses = members.empty() ? "no other fields" : joined(members);
      return Error::coded(kProblem, step_prefix(index, kind) + " does not take `" + json::bounded_quote(name) + "`; " +
                                        kind + " uses " + uses + ".");
    }
    step.erase(name);
  }
  // The list is gathered anew because at() throws for a member the first loop has erased.
  names.clear();
  for (const auto& m : step) names.emplace_back(m.key());
  for (const auto& name : names) {
    const json::Value& v = step.at(name);
    // Null means "not given" for every member but kind. After this loop, a member that is present
    // was really supplied, which the needs below rely on.
    const bool gone = (name != "kind" && v.is_null()) ||
                      (name == "modifiers" && v.is_array() && v.get_array().empty()) ||
                      (loose_ids(kind) && (name == "id" || name == "to_id" || name == "appears") && v.is_string() &&
                       unicode::is_blank(v.get_string()));
    if (gone) step.erase(name);
  }
  auto has = [&](std::string_view name) { return step.contains(name); };
  // These needs are tested on the raw JSON because the read records hold coordinates as plain
  // numbers, where a missing one can no longer be told apart.
  std::string_view what;
  if (kind == "move" || kind == "right_click" || kind == "double_click") {
    if (!has("id") && !(has("x") && has("y"))) what = "x and y, or id";
  } else if (kind == "drag") {
    // One complete pair is enough. from, to and a lone id pass here, but typed_problem then
    // refuses the lone id.
    if (!(has("id") && has("to_id")) && !(has("from") && has("to"))) what = "from and to, or id and to_id";
  } else if (kind == "scroll" && !browser) {
    if (!(has("x") && has("y"))) what = "x and y";
  }
  if (!what.empty()) return Error::coded(kProblem, step_prefix(index, kind) + " needs " + std::string(what) + ".");
  return ok();
}

// Zero is allowed, while negative numbers, infinities and NaN are not. No upper bound is tested,
// as the screenshot's size is not known here.
bool pixel(double v) { return std::isfinite(v) && !(v < 0); }
// "{what} is empty" when the text has nothing but white space.
std::optional<std::string> blank_problem(const std::string& text, std::string_view what) {
  if (!unicode::is_blank(text)) return std::nullopt;
  return std::string(what) + " is empty";
}

// The typed check of one read step: nothing, or the problem after "Step {i} ({kind}): ".
std::optional<std::string> typed_problem(const Step& step) {
  using namespace step;
  constexpr std::string_view kPixels = "x and y must be screenshot pixels";
  // as() gives null unless the step is of that kind, so at most one branch applies and each
  // returns its own verdict. A new kind without a branch falls to the last line and counts as
  // correct.
  if (const auto* s = step.as<Press>()) return blank_problem(s->id, "id");
  if (const auto* s = step.as<SetText>()) return blank_problem(s->id, "id");
  if (const auto* s = step.as<Select>()) return blank_problem(s->id, "id");
  if (const auto* s = step.as<Toggle>()) return blank_problem(s->id, "id");
  if (const auto* s = step.as<FocusWindow>()) return blank_problem(s->window, "window");
  if (const auto* s = step.as<Open>()) return blank_problem(s->target, "target");
  if (const auto* s = step.as<Click>()) {
    return pixel(s->x) && pixel(s->y) ? std::nullopt : std::optional<std::string>(kPixels);
  }
  // Shared by the three kinds that aim by id or by position. A missing id is fine, and the
  // coordinates are checked even when an id is given.
  auto pointer = [&](const std::optional<std::string>& id, double x, double y) -> std::optional<std::string> {
    if (id && unicode::is_blank(*id)) return "id is empty";
    if (!pixel(x) || !pixel(y)) return std::string(kPixels);
    return std::nullopt;
  };
  if (const auto* s = step.as<DoubleClick>()) return pointer(s->id, s->x, s->y);
  if (const auto* s = step.as<RightClick>()) return pointer(s->id, s->x, s->y);
  if (const auto* s = step.as<Move>()) return pointer(s->id, s->x, s->y);
  if (const auto* s = step.as<Drag>()) {
    // Both or neither may be present: one end by control and the other by pixel is not accepted.
    if (s->id.has_value() != s->to_id.has_value()) return "id and to_id go together";
    if (!pixel(s->from.x) || !pixel(s->from.y) || !pixel(s->to.x) || !pixel(s->to.y)) {
      return "from and to must be screenshot pixels";
    }
    return std::nullopt;
  }
  if (const auto* s = step.as<Scroll>()) {
    if (!pixel(s->x) || !pixel(s->y)) return std::string(kPixels);
    if (s->dx == 0 && s->dy == 0) return "dx or dy must be non-zero";
    // The limit is inclusive in both directions, so 50 and -50 pass and 51 fails. Widening before
    // abs matters because the smallest 32-bit number has no positive counterpart in 32 bits.
    if (std::abs(static_cast<std::int64_t>(s->dx)) > 50 || std::abs(static_cast<std::int64_t>(s->dy)) > 50) {
      return "scroll at most 50 steps at a time";
    }
    return std::nullopt;
  }
  if (const auto* s = step.as<Key>()) {
    // Parsed only to find a problem; the key combination itself is discarded and the step keeps
    // its text.
    auto parsed = parse_keys(s->keys);
    if (auto* p = std::get_if<KeysProblem>(&parsed)) return std::move(p->text);
    return std::nullopt;
  }
  if (const auto* s = step.as<Wait>()) {
    // No seconds at all is accepted, as are exactly 0 and 60. The finiteness test is needed
    // because NaN would slip through both comparisons.
    if (s->seconds && (!std::isfinite(*s->seconds) || *s->seconds < 0 || *s->seconds > 60)) {
      return "seconds must be between 0 and 60";
    }
    return std::nullopt;
  }
  auto address = [](const std::string& url) -> std::optional<std::string> {
    auto parsed = web::parse(url);
    // An address that does not parse, uses another scheme or carries a login gets the same
    // message, which does not repeat the address.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->credentials) {
      return "url must be an http or https address without a user name or password";
    }
    return std::nullopt;
  };
  if (const auto* s = step.as<Navigate>()) return address(s->url);
  if (const auto* s = step.as<NewTab>()) return address(s->url);
  if (const auto* s = step.as<SelectTab>()) return blank_problem(s->tab, "tab");
  return std::nullopt;  // type, copy, paste, close_tab, back
}

}  // namespace

std::string_view tool_name(bool browser) { return browser ? "browser_action" : "desktop_action"; }

// Changes the caller's arguments while normalising them, even when it fails later. A caller that
// still needs the original must pass a copy, as parse_batch_for does.
Result<Batch> parse_for(json::Value& arguments, bool browser) {
  const std::string_view tool = tool_name(browser);
  // Arguments that are not an object, and steps that are not an array, skip the preparation and
  // reach decode_batch unchanged.
  if (auto* args = arguments.if_object()) {
    KOVRA_TRY_VOID(normalise_observe(*args));
    if (auto* steps = args->if_contains("steps"); steps != nullptr && steps->is_array()) {
      auto& list = steps->get_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        // The first bad step ends the parse, so a message covers one problem and later steps
        // remain unexamined.
        if (auto* step = list[i].if_object()) KOVRA_TRY_VOID(precheck(*step, i, browser));
      }
    }
  }
  // Must come after the prechecks: it reads strictly, so aliases, placeholders and rewritten kinds
  // have to be settled by now.
  auto batch = decode_batch(arguments);
  if (!batch) return Error::coded(kProblem, "Invalid " + std::string(tool) + ": " + batch.error().message);
  if (batch->steps.empty()) return Error::coded(kProblem, std::string(tool) + " needs at least one step");
  // The message spells out 50, so a change of the constant needs a change of the text.
  if (batch->steps.size() > kMaxBatchSteps) {
    return Error::coded(kProblem, std::string(tool) + " takes at most 50 steps; split the work into several calls");
  }
  for (std::size_t i = 0; i < batch->steps.size(); ++i) {
    const Step& step = batch->steps[i];
    // The kind printed is the one after rewriting: a click that became press is reported as press.
    if (auto p = typed_problem(step)) return Error::coded(kProblem, step_prefix(i, step.kind_name()) + ": " + *p);
  }
  return std::move(*batch);
}

}  // namespace kovra::tools_common::surface

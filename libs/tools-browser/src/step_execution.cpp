// One step of a batch as one browser action: the checks that tie it to the page the model saw,
// the `act` exchange with the batch's shared wait budget, and every failure's kind and text.

#include <cmath>
#include <cstdlib>

#include "kovra/base/unicode.hpp"
#include "kovra/tools_browser/page_view.hpp"
#include "kovra/tools_browser/step_sites.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::tools_browser::surface {
namespace {

using ts::DriverError;
using ts::DriverErrorKind;
namespace step = ts::step;
using Performed = Result<std::optional<std::string>>;

constexpr std::string_view kNoShot =
    "Pixel steps use a screenshot, and none has been shown for this page. Call browser_observe with include=both "
    "and use its pixels, or act on a control id.";
constexpr std::string_view kScrolled =
    "The page scrolled since the screenshot. Observe with include=both again before using pixels.";
constexpr std::string_view kResized =
    "The page view changed size since the screenshot. Observe with include=both again.";
constexpr std::string_view kNoPage =
    "No page has been observed yet. Open one with navigate, or call browser_observe, then use ids from that result.";
constexpr std::string_view kTakesId =
    "In the browser this step takes a control id. For a point, use click with the pixels of a screenshot.";
constexpr std::string_view kNoModifiers = "The browser clicks without modifier keys.";
constexpr std::string_view kScrollDy = "The browser scrolls the page up or down: use dy only.";
constexpr std::string_view kNoFocus = "No control has keyboard focus. Give the id of the control the key is for.";
// Upper bound on the browser actions one scroll step can send, whatever distance it asks for.
constexpr int kMaxScrolls = 5;

Error stale(std::string reason) { return driver_error(DriverErrorKind::stale, std::move(reason)); }
Error unsupported(std::string reason) { return driver_error(DriverErrorKind::unsupported, std::move(reason)); }

// JSON has no form for NaN or infinity, so such a coordinate is sent as null.
json::Value number(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }

json::Object action(std::string_view kind) {
  json::Object params;
  params["kind"] = kind;
  return params;
}

json::Object on_control(std::string_view kind, const std::string& id) {
  auto params = action(kind);
  params["target"] = id;
  return params;
}

// Judges whether an id still means the control the model saw. The order of kKeys matters: the
// loose check compares the first four, and the strict one adds text and href. Clicks and key
// presses use strict; filling, selecting, toggling, hovering and dragging tolerate a changed
// caption.
bool same_keys(const json::Value& seen, const json::Value& now, bool strict) {
  static constexpr std::string_view kKeys[] = {"frame_id", "tag", "role", "type", "text", "href"};
  const std::size_t count = strict ? 6 : 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (member_or_null(seen, kKeys[i]) != member_or_null(now, kKeys[i])) return false;
  }
  return true;
}

}  // namespace

bool has_ref(const json::Value& snapshot, std::string_view id) { return element(snapshot, id) != nullptr; }

// Narrower than the check used for display in page_view.cpp: only the input type counts here, not
// the role. perform sends set_checked to these controls and a plain click to other toggles.
bool checkable(const json::Value& element) {
  const auto* type = text_member(element, "type");
  return type != nullptr && (*type == "checkbox" || *type == "radio");
}

// Translates a step's key name to the name sent to the browser, trying the table, then function
// keys, then a single character. "page_up" gives PageUp, "f5" gives F5, "a" stays "a", and "f25"
// gives nothing.
std::optional<std::string> browser_key(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"enter", "Enter"},       {"tab", "Tab"},         {"escape", "Escape"},     {"space", "Space"},
      {"backspace", "Backspace"}, {"delete", "Delete"}, {"up", "ArrowUp"},        {"down", "ArrowDown"},
      {"left", "ArrowLeft"},    {"right", "ArrowRight"}, {"home", "Home"},        {"end", "End"},
      {"pageup", "PageUp"},     {"page_up", "PageUp"},  {"pagedown", "PageDown"}, {"page_down", "PageDown"}};
  for (const auto& [name, sent] : kNames) {
    if (key == name) return std::string(sent);
  }
  // A lone "f" has no digits and falls through to the single character case below.
  if (key.size() >= 2 && key.front() == 'f') {
    std::string_view digits = key.substr(1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // At most three digits reach atoi, so the conversion cannot overflow.
    bool all_digits = !digits.empty() && digits.size() <= 3;
    for (const char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
      const int n = std::atoi(std::string(digits).c_str());
      if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    }
  }
  if (unicode::count_scalars(key) == 1) return std::string(key);
  return std::nullopt;
}

// Finds the value to send for an option the model named, trying exact label, then value, then
// label without regard to case. With labels Red and red, the name "red" picks the second, while
// "RED" matches neither exactly and folds to the first.
std::optional<std::string> option_value(const json::Value& element, std::string_view name) {
  const auto& options = member_or_null(element, "options");
  if (!options.is_array()) return std::nullopt;
  const auto wanted = unicode::trim(name);
  const auto wanted_lower = unicode::to_lower(wanted);
  // The outer optional says whether an enabled option matched, the inner one whether that option
  // has a string value.
  auto pass = [&](auto matches) -> std::optional<std::optional<std::string>> {
    for (const auto& option : options.get_array()) {
      const auto& disabled = member_or_null(option, "disabled");
      // Disabled options are skipped before matching, so an enabled option with the same label
      // further down can still be found.
      if (disabled.is_bool() && disabled.get_bool()) continue;
      if (!matches(option)) continue;
      const auto* value = text_member(option, "value");
      return value != nullptr ? std::optional<std::string>(std::string(*value)) : std::optional<std::string>();
    }
    return std::nullopt;
  };
  auto label_is = [&](const json::Value& option) {
    const auto* label = text_member(option, "label");
    return label != nullptr && unicode::trim(*label) == wanted;
  };
  auto value_is = [&](const json::Value& option) {
    const auto* value = text_member(option, "value");
    return value != nullptr && std::string_view(*value) == wanted;
  };
  auto label_folds = [&](const json::Value& option) {
    const auto* label = text_member(option, "label");
    return label != nullptr && unicode::to_lower(unicode::trim(*label)) == wanted_lower;
  };
  // A match without a value does not end the search; the next, looser pass gets its turn.
  if (auto found = pass(label_is); found && *found) return *found;
  if (auto found = pass(value_is); found && *found) return *found;
  if (auto found = pass(label_folds); found && *found) return *found;
  return std::nullopt;
}

// Sends one action and turns the reply into a result or a typed failure. It uses up page_, so each
// action needs a preceding fresh_page; a second act without one is refused as stale.
async::Task<Result<json::Value>> Driver::act(json::Object params) {
  if (!page_) co_return stale("The page was not observed before this step.");
  json::Value snapshot = std::move(*page_);
  // Cleared before the exchange, so the old observation cannot be reused even if the call fails,
  // as the action may have changed the page.
  page_.reset();
  params["observation_id"] = member_or_null(snapshot, "observation_id");
  const auto& wait = member_or_null(member_or_null(snapshot, "capabilities"), "action_response_wait");
  // The wait is requested only if the page announces this capability as the integer 1. The extra
  // type test is needed because natural also accepts the floating point value 1.0.
  if (view::natural(&wait) == 1u && (wait.is_int64() || wait.is_uint64())) {
    params["response_wait_ms"] = std::min(wait_budget_ms_, kActWaitMs);
  }
  std::string method = "act";
  auto reply = co_await backend_->rpc(std::move(method), std::move(params));
  if (!reply) {
    // A rejection by the device is reported as stale. Any other transport error leaves open
    // whether the action took place, so it is reported as uncertain, not failed.
    if (auto rejected = tools_common::device_error::Rejected::from(reply.error())) co_return stale(rejected->message);
    co_return driver_error(DriverErrorKind::uncertain,
                           "The browser did not confirm the step: " + reply.error().message);
  }
  const auto& settlement = member_or_null(*reply, "settlement");
  const auto* status = text_member(settlement, "status");
  const auto waited = view::natural(&member_or_null(settlement, "wait_ms"));
  // Only a settlement still pending is charged to the batch's budget. The min keeps the unsigned
  // subtraction from wrapping: with 300 ms left and 500 ms waited, the budget becomes 0.
  if (status != nullptr && *status == "pending" && waited) wait_budget_ms_ -= std::min(wait_budget_ms_, *waited);
  const auto& needs_user = member_or_null(*reply, "needs_user");
  // Tested before the outcome, so a reply that both needs the user and failed is reported as
  // blocked.
  if (needs_user.is_bool() && needs_user.get_bool()) {
    const auto* prompt = text_member(*reply, "prompt");
    co_return driver_error(DriverErrorKind::blocked, prompt != nullptr ? std::string(*prompt)
                                                                       : "The user has to do this step themselves.");
  }
  const auto* outcome = text_member(*reply, "outcome");
  // The most specific text available is used: the reason, then the code, then a fixed sentence. A
  // reply with no outcome counts as success.
  if (outcome != nullptr && *outcome == "failed") {
    const auto* reason = text_member(*reply, "reason");
    const auto* code = text_member(*reply, "code");
    co_return driver_error(DriverErrorKind::failed, reason != nullptr ? std::string(*reason)
                                                    : code != nullptr ? std::string(*code)
                                                                      : "The step did not take effect.");
  }
  co_return std::move(*reply);
}

// For actions that replace the page or switch tabs, which have no control to resolve first.
async::Task<Result<json::Value>> Driver::act_on_page(json::Object params) {
  auto page = co_await fresh_page(false);
  if (!page) co_return std::move(page).error();
  auto out = co_await act(std::move(params));
  // Set even when the action failed, since the page may have changed anyway. From then on resolve,
  // pixel_check and key without an id refuse with the page-changed message.
  navigated_ = true;
  co_return out;
}

// Ties an id to what the model saw: it must exist in shown_, still exist on a freshly read page,
// and agree under same_keys. On success page_ holds the observation that act will use.
async::Task<Result<json::Value>> Driver::resolve(const std::string& id, bool strict) {
  if (navigated_) co_return stale(std::string(text::kPageChanged));
  if (!shown_) co_return stale(std::string(kNoPage));
  // Points into shown_, which therefore has to stay in place until same_keys has run after the
  // await.
  const json::Value* seen = element(*shown_, id);
  if (seen == nullptr) {
    co_return stale(id + " is not a control of the page you last observed. Use an id from the latest observation.");
  }
  auto page = co_await fresh_page(false);
  if (!page) co_return std::move(page).error();
  // Checked again because the flag is shared driver state that can change while fresh_page is
  // suspended.
  if (navigated_) co_return stale(std::string(text::kPageChanged));
  const json::Value* now = element(**page, id);
  if (now == nullptr) co_return stale(id + " is no longer on the page.");
  if (!same_keys(*seen, *now, strict)) co_return stale(id + " is now a different control than the one observed.");
  // Returned as a copy, because act moves page_ away while the caller may still need the control.
  co_return *now;
}

// Guards steps given in screenshot pixels. The coordinates mean something only if the shown
// observation had an image, nothing has scrolled or navigated since, and the view still has the
// same width and height.
async::Task<Result<void>> Driver::pixel_check() {
  if (navigated_) co_return stale(std::string(text::kPageChanged));
  if (!shown_ || !member_or_null(*shown_, "image_base64").is_string()) co_return unsupported(std::string(kNoShot));
  if (scrolled_) co_return stale(std::string(kScrolled));
  auto page = co_await fresh_page(true);
  if (!page) co_return std::move(page).error();
  const json::Value& now = **page;
  if (member_or_null(now, "width") != member_or_null(*shown_, "width") ||
      member_or_null(now, "height") != member_or_null(*shown_, "height")) {
    co_return stale(std::string(kResized));
  }
  if (navigated_) co_return stale(std::string(text::kPageChanged));
  // Recorded only once all checks have passed, just before the caller sends its pixel action.
  pixels_used_ = true;
  co_return ok();
}

async::Task<Performed> Driver::act_on_control(std::string kind, std::string id, bool strict) {
  auto resolved = co_await resolve(id, strict);
  if (!resolved) co_return std::move(resolved).error();
  auto params = on_control(kind, id);
  auto done = co_await act(std::move(params));
  if (!done) co_return std::move(done).error();
  co_return std::optional<std::string>();
}

// The size of dy is a number of scroll actions, capped at kMaxScrolls: 12 sends five "down", -2
// sends two "up". A failure ends the step and leaves the earlier scrolls in effect.
async::Task<Performed> Driver::scroll(std::int32_t dx, std::int32_t dy) {
  if (dy == 0 || dx != 0) co_return unsupported(std::string(kScrollDy));
  const std::string_view direction = dy > 0 ? "down" : "up";
  const int count = std::min(kMaxScrolls, std::abs(dy));
  for (int i = 0; i < count; ++i) {
    // Read again on each round, because the previous act used up page_.
    auto page = co_await fresh_page(false);
    if (!page) co_return std::move(page).error();
    // Set before sending, so a scroll that fails or goes unconfirmed still invalidates screenshot
    // pixels.
    scrolled_ = true;
    auto params = action("scroll");
    params["value"] = direction;
    auto done = co_await act(std::move(params));
    if (!done) co_return std::move(done).error();
  }
  co_return std::optional<std::string>();
}

async::Task<Performed> Driver::key(std::string keys, std::optional<std::string> id) {
  auto parsed = ts::parse_keys(keys);
  if (const auto* problem = std::get_if<ts::KeysProblem>(&parsed)) co_return unsupported(problem->text);
  const auto& chord = std::get<ts::KeyChord>(parsed);
  // A chord with modifiers is treated like an unknown key and refused before the browser is
  // contacted.
  const auto sent = chord.modifiers.empty() ? browser_key(chord.key) : std::nullopt;
  if (!sent) {
    co_return unsupported("The browser takes one key at a time (enter, tab, escape, arrows, a character), not \"" +
                          keys + "\".");
  }
  std::string target;
  if (id) {
    auto resolved = co_await resolve(*id, true);
    if (!resolved) co_return std::move(resolved).error();
    target = *id;
  } else {
    // resolve makes this check for the branch with an id; here it has to be made directly.
    if (navigated_) co_return stale(std::string(text::kPageChanged));
    auto page = co_await fresh_page(false);
    if (!page) co_return std::move(page).error();
    const auto* focused = text_member(member_or_null(member_or_null(**page, "focus"), "target"), "element_ref");
    if (focused == nullptr) co_return unsupported(std::string(kNoFocus));
    // Copied, since `focused` points into page_, which act is about to move from.
    target = std::string(*focused);
  }
  auto params = on_control("press", target);
  params["value"] = *sent;
  auto done = co_await act(std::move(params));
  if (!done) co_return std::move(done).error();
  co_return std::optional<std::string>();
}

// Maps each step kind to its checks and its action. The step is held by value, so references such
// as `fill` and `choose` stay valid across the awaits. Success carries no text: the result is an
// empty optional.
async::Task<Performed> Driver::perform(ts::Step s) {
  using ts::StepKind;
  const auto none = [](Result<json::Value> done) -> Performed {
    if (!done) return std::move(done).error();
    return std::optional<std::string>();
  };
  switch (s.kind()) {
    case StepKind::press: {
      std::string kind = "click";
      std::string id = s.as<step::Press>()->id;
      co_return co_await act_on_control(std::move(kind), std::move(id), true);
    }
    case StepKind::set_text: {
      const auto& fill = *s.as<step::SetText>();
      auto resolved = co_await resolve(fill.id, false);
      if (!resolved) co_return std::move(resolved).error();
      auto params = on_control("fill", fill.id);
      params["value"] = fill.text;
      co_return none(co_await act(std::move(params)));
    }
    case StepKind::select: {
      const auto& choose = *s.as<step::Select>();
      auto resolved = co_await resolve(choose.id, false);
      if (!resolved) co_return std::move(resolved).error();
      // Looked up in the control as it is now, not as it was shown, so an option added or disabled
      // since then is taken into account.
      auto value = option_value(*resolved, choose.option);
      if (!value) {
        co_return unsupported(choose.id + " has no option named \"" + choose.option +
                              "\". Use one of the option names the observation lists.");
      }
      auto params = on_control("select_option", choose.id);
      params["value"] = *value;
      co_return none(co_await act(std::move(params)));
    }
    case StepKind::toggle: {
      const auto& flip = *s.as<step::Toggle>();
      auto resolved = co_await resolve(flip.id, false);
      if (!resolved) co_return std::move(resolved).error();
      if (!checkable(*resolved)) {
        auto click = on_control("click", flip.id);
        co_return none(co_await act(std::move(click)));
      }
      const auto& checked = member_or_null(*resolved, "checked");
      // Without an explicit state the current one is inverted. A missing checked flag counts as
      // off, so the toggle then asks for "true".
      const bool wanted = flip.on.value_or(!(checked.is_bool() && checked.get_bool()));
      auto params = on_control("set_checked", flip.id);
      params["value"] = wanted ? "true" : "false";
      co_return none(co_await act(std::move(params)));
    }
    case StepKind::click: {
      const auto& click = *s.as<step::Click>();
      if (!click.modifiers.empty()) co_return unsupported(std::string(kNoModifiers));
      auto checked = co_await pixel_check();
      if (!checked) co_return std::move(checked).error();
      auto params = action("click_at");
      params["x"] = number(click.x);
      params["y"] = number(click.y);
      co_return none(co_await act(std::move(params)));
    }
    case StepKind::double_click: {
      const auto& id = s.as<step::DoubleClick>()->id;
      if (!id) co_return unsupported(std::string(kTakesId));
      std::string kind = "double_click";
      std::string control = *id;
      co_return co_await act_on_control(std::move(kind), std::move(control), true);
    }
    case StepKind::right_click: {
      const auto& id = s.as<step::RightClick>()->id;
      if (!id) co_return unsupported(std::string(kTakesId));
      std::string kind = "right_click";
      std::string control = *id;
      co_return co_await act_on_control(std::move(kind), std::move(control), true);
    }
    case StepKind::move: {
      const auto& id = s.as<step::Move>()->id;
      if (!id) co_return unsupported(std::string(kTakesId));
      std::string kind = "hover";
      std::string control = *id;
      co_return co_await act_on_control(std::move(kind), std::move(control), false);
    }
    case StepKind::drag: {
      const auto& drag = *s.as<step::Drag>();
      // Control ids are used only when both ends have one; otherwise the drag goes by screenshot
      // pixels and needs pixel_check.
      if (drag.id && drag.to_id) {
        auto resolved = co_await resolve(*drag.id, false);
        if (!resolved) co_return std::move(resolved).error();
        // Must follow resolve, which refreshes page_. The destination only has to be present in
        // both the shown and the current page; unlike the source, its attributes are not compared.
        if (!shown_ || !page_ || !has_ref(*shown_, *drag.to_id) || !has_ref(*page_, *drag.to_id)) {
          co_return stale(*drag.to_id + " is not a control of the page you last observed.");
        }
        auto params = on_control("drag", *drag.id);
        params["destination"] = *drag.to_id;
        co_return none(co_await act(std::move(params)));
      }
      auto checked = co_await pixel_check();
      if (!checked) co_return std::move(checked).error();
      auto params = action("drag_at");
      params["x"] = number(drag.from.x);
      params["y"] = number(drag.from.y);
      params["destination_point"] = json::Array{number(drag.to.x), number(drag.to.y)};
      co_return none(co_await act(std::move(params)));
    }
    case StepKind::scroll: {
      const auto& roll = *s.as<step::Scroll>();
      auto scrolling = scroll(roll.dx, roll.dy);
      co_return co_await std::move(scrolling);
    }
    case StepKind::key: {
      const auto& press = *s.as<step::Key>();
      auto keys = press.keys;
      auto id = press.id;
      co_return co_await key(std::move(keys), std::move(id));
    }
    // Succeeds at once, without contacting the browser or using up the current page.
    case StepKind::wait: co_return std::optional<std::string>();
    case StepKind::navigate: {
      auto params = action("navigate");
      params["value"] = s.as<step::Navigate>()->url;
      co_return none(co_await act_on_page(std::move(params)));
    }
    case StepKind::new_tab: {
      auto params = action("new_tab");
      params["value"] = s.as<step::NewTab>()->url;
      co_return none(co_await act_on_page(std::move(params)));
    }
    case StepKind::select_tab: {
      auto params = on_control("select_tab", s.as<step::SelectTab>()->tab);
      co_return none(co_await act_on_page(std::move(params)));
    }
    case StepKind::close_tab:
    case StepKind::back: {
      // The step's own name doubles as the action kind for these two.
      auto params = action(s.kind_name());
      co_return none(co_await act_on_page(std::move(params)));
    }
    // Known step kinds without a browser counterpart leave the switch and share the refusal below,
    // which names the step.
    case StepKind::focus_window:
    case StepKind::open:
    case StepKind::type:
    case StepKind::copy:
    case StepKind::paste: break;
  }
  co_return unsupported(std::string(s.kind_name()) + " is not a browser step.");
}

}  // namespace kovra::tools_browser::surface

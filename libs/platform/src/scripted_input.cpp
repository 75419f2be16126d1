// The scripted input back end.

#include "kovra/platform/scripted_input.hpp"

#include <array>
#include <utility>

#include "kovra/base/utf16.hpp"

namespace kovra::platform {
namespace {

// The named keys with the virtual key codes of the system the helper's rules were written for.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 34> kNamedKeys = {{
    {"Space", 49},     {"Enter", 36},    {"Escape", 53},     {"Tab", 48},       {"Backspace", 51},
    {"Delete", 117},   {"ArrowUp", 126}, {"ArrowDown", 125}, {"ArrowLeft", 123}, {"ArrowRight", 124},
    {"Home", 115},     {"End", 119},     {"PageUp", 116},    {"PageDown", 121}, {"F1", 122},
    {"F2", 120},       {"F3", 99},       {"F4", 118},        {"F5", 96},        {"F6", 97},
    {"F7", 98},        {"F8", 100},      {"F9", 101},        {"F10", 109},      {"F11", 103},
    {"F12", 111},      {"F13", 105},     {"F14", 107},       {"F15", 113},      {"F16", 106},
    {"F17", 64},       {"F18", 79},      {"F19", 80},        {"F20", 90},
}};

// A US layout's letters, digits and space.
std::map<char32_t, LayoutKey> us_layout() {
  // A letter's position in this string is its key code, so the order must not change. The question
  // mark only fills position 10, which has no letter here; b therefore gets 11, and B the same
  // code with the flag true.
  constexpr std::string_view letters = "asdfhgzxcv?bqweryt";
  std::map<char32_t, LayoutKey> out;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (letters[i] == '?') continue;
    out[static_cast<char32_t>(letters[i])] = LayoutKey{static_cast<std::uint16_t>(i), false};
    out[static_cast<char32_t>(letters[i] - 'a' + 'A')] = LayoutKey{static_cast<std::uint16_t>(i), true};
  }
  // The nine letters that the string above does not reach, given with explicit codes because these
  // have gaps between them.
  constexpr std::array<std::pair<char, std::uint16_t>, 9> more = {
      {{'o', 31}, {'u', 32}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'k', 40}, {'n', 45}, {'m', 46}}};
  for (const auto& [c, code] : more) {
    out[static_cast<char32_t>(c)] = LayoutKey{code, false};
    out[static_cast<char32_t>(c - 'a' + 'A')] = LayoutKey{code, true};
  }
  // Indexed by the digit's value, not in code order: 5 has code 23 and 6 has code 22.
  constexpr std::array<std::uint16_t, 10> digits = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
  for (std::size_t d = 0; d < digits.size(); ++d) out[static_cast<char32_t>('0' + d)] = LayoutKey{digits[d], false};
  out[U' '] = LayoutKey{49, false};
  return out;
}

std::string point_text(PointF p) { return std::to_string(p.x) + " " + std::to_string(p.y); }

}  // namespace

ScriptedInput::ScriptedInput() : layout_(us_layout()) {}

// Replaces the whole map rather than merging into it: a character missing from the new layout
// makes layout_key return nullopt, even if the US layout had it.
void ScriptedInput::set_layout(std::map<char32_t, LayoutKey> layout) {
  std::lock_guard lock(mu_);
  layout_ = std::move(layout);
}

void ScriptedInput::set_event_source(bool available) {
  std::lock_guard lock(mu_);
  // Only event_source reports this value; the post methods do not consult it and go on logging.
  source_ = available;
}

void ScriptedInput::set_button_held(bool held) {
  std::lock_guard lock(mu_);
  held_ = held;
}

void ScriptedInput::set_window_at(std::function<std::optional<std::int64_t>(PointF)> hook) {
  std::lock_guard lock(mu_);
  window_at_ = std::move(hook);
}

void ScriptedInput::on_text(std::function<void(std::u16string_view)> hook) {
  std::lock_guard lock(mu_);
  on_text_ = std::move(hook);
}

std::vector<std::string> ScriptedInput::log() {
  std::lock_guard lock(mu_);
  return log_;
}

// Needs no lock, as the table is constant. The match is exact and case-sensitive, so "Enter" gives
// 36 and "enter" gives nullopt.
std::optional<std::uint16_t> ScriptedInput::named_key(std::string_view name) {
  for (const auto& [n, code] : kNamedKeys) {
    if (n == name) return code;
  }
  return std::nullopt;
}

std::optional<LayoutKey> ScriptedInput::layout_key(char32_t c) {
  std::lock_guard lock(mu_);
  auto it = layout_.find(c);
  if (it == layout_.end()) return std::nullopt;
  return it->second;
}

bool ScriptedInput::event_source() {
  std::lock_guard lock(mu_);
  return source_;
}

Result<void> ScriptedInput::post_key(std::uint16_t code, std::uint64_t flags, int pid) {
  std::lock_guard lock(mu_);
  // The fields are code, flags and pid, in that order: code 36 with flags 0 for pid 500 becomes
  // "key 36 0 500".
  log_.push_back("key " + std::to_string(code) + " " + std::to_string(flags) + " " + std::to_string(pid));
  return {};
}

// Copies the hook under the lock and calls it after the release, so the hook may itself use this
// object, for example to read log(), where the entry for this text is already present.
Result<void> ScriptedInput::post_text(std::u16string_view text, int pid) {
  std::function<void(std::u16string_view)> hook;
  {
    std::lock_guard lock(mu_);
    log_.push_back("text " + unicode::from_utf16(text) + " " + std::to_string(pid));
    hook = on_text_;
  }
  if (hook) hook(text);
  return {};
}

// One lock covers the whole batch, so entries posted by other threads cannot land between its
// events. An empty batch logs nothing.
Result<void> ScriptedInput::post_mouse(std::span<const MouseEvent> events) {
  std::lock_guard lock(mu_);
  for (const auto& e : events) {
    log_.push_back("mouse " + std::to_string(static_cast<int>(e.type)) + " " + std::to_string(e.button) + " " +
                   std::to_string(e.click_state) + " " + point_text(e.at));
  }
  return {};
}

Result<void> ScriptedInput::post_scroll(PointF at, std::int32_t delta, int pid) {
  std::lock_guard lock(mu_);
  log_.push_back("scroll " + point_text(at) + " " + std::to_string(delta) + " " + std::to_string(pid));
  return {};
}

bool ScriptedInput::button_held() {
  std::lock_guard lock(mu_);
  return held_;
}

// The hook runs outside the lock for the same reason as in post_text. With no hook set, the answer
// is nullopt.
std::optional<std::int64_t> ScriptedInput::window_at(PointF at) {
  std::function<std::optional<std::int64_t>(PointF)> hook;
  {
    std::lock_guard lock(mu_);
    hook = window_at_;
  }
  return hook ? hook(at) : std::nullopt;
}

}  // namespace kovra::platform

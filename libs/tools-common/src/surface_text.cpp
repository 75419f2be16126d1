// Key chords, step labels and control lines.

#include "kovra/tools_common/surface_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kovra/base/ascii.hpp"
#include "kovra/base/json_errors.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::tools_common::surface {
namespace {

// Parses key chords such as "ctrl+s" and renders steps, controls and observations as text.
// parse_keys splits at the plus signs, lower-cases each piece and only then folds aliases through
// modifier_named and key_named, which match lower-case names. label_with visits a step with
// Labeller, which shows a looked-up name in place of a raw id where there is one. observation_json
// encodes the whole observation and then swaps its controls for the one-line texts built by
// line().
std::optional<Modifier> modifier_named(std::string_view name) {
  if (name == "ctrl" || name == "control") return Modifier::ctrl;
  if (name == "shift") return Modifier::shift;
  if (name == "alt" || name == "option") return Modifier::alt;
  if (name == "super" || name == "cmd" || name == "command" || name == "meta" || name == "win" || name == "windows") {
    return Modifier::super;
  }
  return std::nullopt;
}

std::string key_named(std::string name) {
  if (name == "esc") return "escape";
  if (name == "del") return "delete";
  if (name == "pgup") return "page_up";
  if (name == "pgdn") return "page_down";
  if (name == "return") return "enter";
  if (name == "spacebar") return "space";
  // Drops the prefix, so "arrowleft" becomes "left". A name matching no alias passes through
  // unchanged, so an unknown key is not rejected here or in parse_keys.
  std::string_view rest = name;
  while (rest.starts_with("arrow")) rest.remove_prefix(5);
  return std::string(rest);
}

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is pushed too. Empty text therefore
  // gives one empty piece, and "ctrl+" gives "ctrl" and "", which means the result has at least
  // one element. The pieces are views into the caller's text.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '+') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A control, window or tab as the person knows it: its name in quotes, or the raw id.
std::string target_text(std::string_view id, const NameLookup& lookup, std::string_view fallback_prefix = {}) {
  // An unset lookup, an id without a name and a blank name all end at the raw id, where the prefix
  // applies: id "7" reads as "control 7" in a press label.
  if (lookup) {
    if (auto name = lookup(id)) {
      const std::string_view trimmed = unicode::trim(*name);
      if (!trimmed.empty()) return "\"" + std::string(trimmed) + "\"";
    }
  }
  return std::string(fallback_prefix) + std::string(id);
}

std::string whole(double v) {
  const double r = std::round(v);
  // Casting a double outside the range of long long is undefined, and 9e18 lies just below that
  // limit of about 9.22e18. NaN fails the comparison too and is printed by snprintf. The integer
  // route also turns -0.4 into "0" and not "-0".
  if (std::fabs(r) < 9e18) return std::to_string(static_cast<long long>(r));
  // The largest double has 309 digits before the point, so sign and terminator fit as well.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", r);
  return buf;
}

std::string point_text(double x, double y) { return "(" + whole(x) + ", " + whole(y) + ")"; }

std::string quoted_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// std::visit needs an overload for each alternative of the step variant, so a new step type does
// not compile until it has a label here. The lookup is held by reference and must outlive the
// visit.
struct Labeller {
  const NameLookup& lookup;

  std::string operator()(const step::Press& s) const { return "Bấm " + target_text(s.id, lookup, "control "); }
  std::string operator()(const step::SetText& s) const {
    return "Điền " + quoted_text(s.text) + " vào " + target_text(s.id, lookup);
  }
  std::string operator()(const step::Select& s) const {
    return "Chọn " + quoted_text(s.option) + " ở " + target_text(s.id, lookup);
  }
  std::string operator()(const step::Toggle& s) const {
    const std::string t = target_text(s.id, lookup);
    // Without a requested state the label can only say that the state changes, not whether it goes
    // on or off.
    if (!s.on) return "Đổi trạng thái " + t;
    return (*s.on ? "Bật " : "Tắt ") + t;
  }
  std::string operator()(const step::FocusWindow& s) const {
    return "Chuyển sang cửa sổ " + target_text(s.window, lookup);
  }
  std::string operator()(const step::Open& s) const { return "Mở " + s.target; }
  std::string operator()(const step::Click& s) const { return "Nhấp tại " + point_text(s.x, s.y); }
  std::string operator()(const step::DoubleClick& s) const {
    // An id takes precedence over the coordinates, here and in the right-click and move labels.
    if (s.id) return "Nhấp đúp " + target_text(*s.id, lookup);
    return "Nhấp đúp tại " + point_text(s.x, s.y);
  }
  std::string operator()(const step::RightClick& s) const {
    if (s.id) return "Nhấp chuột phải " + target_text(*s.id, lookup);
    return "Nhấp chuột phải tại " + point_text(s.x, s.y);
  }
  std::string operator()(const step::Move& s) const {
    if (s.id) return "Di chuột tới " + target_text(*s.id, lookup);
    return "Di chuột tới " + point_text(s.x, s.y);
  }
  std::string operator()(const step::Drag& s) const {
    // Both ends need an id for the named form. With only one of them, both ends are shown as
    // points.
    if (s.id && s.to_id) {
      std::string from = target_text(*s.id, lookup);
      return "Kéo " + from + " tới " + target_text(*s.to_id, lookup);
    }
    return "Kéo từ " + point_text(s.from.x, s.from.y) + " tới " + point_text(s.to.x, s.to.y);
  }
  std::string operator()(const step::Scroll& s) const {
    // Vertical movement wins: dy = 3 with dx = 5 reads as scrolling down, and dx is looked at only
    // when dy is zero.
    if (s.dy < 0) return "Cuộn lên";
    if (s.dy > 0) return "Cuộn xuống";
    return s.dx > 0 ? "Cuộn sang phải" : "Cuộn sang trái";
  }
  std::string operator()(const step::Type& s) const { return "Gõ " + quoted_text(s.text); }
  std::string operator()(const step::Key& s) const {
    if (s.id) return "Nhấn " + s.keys + " ở " + target_text(*s.id, lookup);
    return "Nhấn " + s.keys;
  }
  std::string operator()(const step::Copy&) const { return "Sao chép vùng chọn"; }
  std::string operator()(const step::Paste& s) const { return s.text ? "Dán " + quoted_text(*s.text) : "Dán"; }
  std::string operator()(const step::Wait& s) const {
    return s.appears ? "Chờ " + quoted_text(*s.appears) + " xuất hiện" : "Chờ";
  }
  std::string operator()(const step::Navigate& s) const { return "Mở " + s.url; }
  std::string operator()(const step::NewTab& s) const { return "Mở " + s.url + " trong tab mới"; }
  std::string operator()(const step::SelectTab& s) const { return "Chuyển sang tab " + target_text(s.tab, lookup); }
  std::string operator()(const step::CloseTab&) const { return "Đóng tab"; }
  std::string operator()(const step::Back&) const { return "Quay lại trang trước"; }
};

// Words of the name joined by single blanks, at most 300 characters and "…" when cut, with
// backslashes and double quotes escaped.
std::string name_piece(std::string_view name) {
  std::string joined;
  bool gap = false;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next(name, i);
    if (unicode::is_white_space(c)) {
      // A blank is only remembered here and written before the next visible character. Leading
      // blanks leave gap false because joined is still empty, and trailing ones are never written,
      // so "  a \t b " becomes "a b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    joined.append(name.substr(start, i - start));
  }
  constexpr std::size_t kMaxChars = 300;
  // The cut comes before the escaping, so the limit counts characters of the name and not added
  // backslashes, and an escape pair cannot be split.
  const std::size_t cut = unicode::prefix_bytes(joined, kMaxChars);
  const bool longer = cut < joined.size();
  std::string out;
  out.reserve(cut + 8);
  for (char c : std::string_view(joined).substr(0, cut)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  if (longer) out += "…";
  return out;
}

// Roles for which line() leaves out "steps=none", since having no steps tells nothing new about
// them.
bool quiet_role(std::string_view role) {
  return role == "text" || role == "label" || role == "image" || role == "heading";
}

}  // namespace

std::variant<KeyChord, KeysProblem> parse_keys(std::string_view keys) {
  const auto parts = split_plus(keys);
  // Empty pieces are refused before anything else, which covers "", "ctrl+" and "a++b". The plus
  // key itself therefore cannot be written as "+".
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); })) {
    return KeysProblem{"\"" + json::bounded_quote(keys) + "\" is not a key; use names like enter, tab, ctrl+s"};
  }
  KeyChord chord;
  // Every piece but the last must be a modifier. Repeats collapse and first-seen order is kept:
  // "Ctrl+Control+Shift+S" gives ctrl, shift and the key "s".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name = ascii::to_lower(parts[i]);
    const auto modifier = modifier_named(name);
    if (!modifier)
      return KeysProblem{"\"" + json::bounded_quote(name) + "\" is not a modifier; use ctrl, shift, alt or super"};
    if (std::find(chord.modifiers.begin(), chord.modifiers.end(), *modifier) == chord.modifiers.end()) {
      chord.modifiers.push_back(*modifier);
    }
  }
  chord.key = key_named(ascii::to_lower(parts.back()));
  return chord;
}

std::string label_with(const Step& step, const NameLookup& lookup) { return std::visit(Labeller{lookup}, step.value); }

// Builds one line in a fixed order: id, role, name, value, states, password, bounds, steps. An
// example is: b1 button "Save" disabled at=10,20,80,24.
std::string line(const Control& control) {
  std::string out = control.id;
  out += ' ';
  out += control.role;
  if (!unicode::is_blank(control.name)) {
    out += " \"";
    out += name_piece(control.name);
    out += '"';
  }
  if (control.value && !control.value->empty()) {
    out += " value=";
    {
      // The writer appends straight to out, and the inner scope ends its life before more text is
      // added. The value gets JSON string quoting, unlike the name, which name_piece shortens and
      // escapes.
      json::Writer w(out);
      w.string(*control.value);
    }
    if (control.text_truncated) out += " truncated";
  }
  for (const auto& state : control.states) {
    out += ' ';
    out += state;
  }
  if (control.password) out += " password";
  if (control.bounds) {
    const Rect& b = *control.bounds;
    out += " at=" + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.width) + "," +
           std::to_string(b.height);
  }
  if (!control.steps.empty()) {
    // A lone "press" is left implicit to keep lines short, so a line without "steps=" can mean a
    // control that is just pressed.
    if (!(control.steps.size() == 1 && control.steps.front() == "press")) {
      out += " steps=";
      for (std::size_t i = 0; i < control.steps.size(); ++i) {
        if (i != 0) out += ',';
        out += control.steps[i];
      }
    }
  } else {
    // "steps=none" is written only where it is a surprise: the control is not disabled and its
    // role is not a quiet one.
    const bool disabled = std::find(control.states.begin(), control.states.end(), "disabled") != control.states.end();
    if (!disabled && !quiet_role(control.role)) out += " steps=none";
  }
  return out;
}

json::Value observation_json(const Observation& observation) {
  json::Value out = encode_observation(observation);
  // get_object() below needs an object, so any other encoding is replaced by an empty one.
  if (!out.is_object()) out = json::Object();
  // With no controls, whatever the encoder wrote for that field stays as it is.
  if (!observation.controls.empty()) {
    json::Array lines;
    lines.reserve(observation.controls.size());
    for (const auto& control : observation.controls) lines.emplace_back(line(control));
    out.get_object()["controls"] = std::move(lines);
  }
  return out;
}

}  // namespace kovra::tools_common::surface

// The model-facing page record of a snapshot, sized to a byte budget.

#include "kovra/tools_browser/page_view.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "kovra/base/unicode.hpp"

namespace kovra::tools_browser::view {
namespace {

// Bytes set aside on top of the measured head before the rest of the budget is divided between
// controls and text.
constexpr std::uint64_t kBaseRoom = 60;
// Lower bounds on what controls and text share, so even a budget smaller than the head yields some
// content. With text present and nothing left after the head, 1600 bytes are still used, which
// means the record can exceed the caller's budget.
constexpr std::uint64_t kFloorWithText = 1600;
constexpr std::uint64_t kFloorWithoutText = 800;
constexpr std::uint64_t kTextFloor = 800;
// The clipping limits for control lines count decoded characters, not bytes, so a clipped string
// can take several times this many bytes once encoded.
constexpr std::size_t kTextChars = 120;
constexpr std::size_t kValueChars = 80;
constexpr std::size_t kHrefChars = 80;
constexpr std::size_t kOptionChars = 60;
constexpr std::size_t kOptionsShown = 20;

// A value that is not an object and an object without the name both give nullptr, so callers can
// probe data of any shape. The pointer borrows from `value` and must not outlive it.
const json::Value* member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(name) : nullptr;
}

json::Value copy_or_null(const json::Value& value, std::string_view name) {
  const auto* found = member(value, name);
  return found != nullptr ? *found : json::Value(nullptr);
}

const json::String* string_member(const json::Value& value, std::string_view name) {
  const auto* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_string() : nullptr;
}

bool is_true(const json::Value& value, std::string_view name) {
  const auto* found = member(value, name);
  return found != nullptr && found->is_bool() && found->get_bool();
}

// Not the inverse of is_true: an absent or non-boolean member satisfies neither. control_line
// relies on this to print "offscreen" or "covered" only on an explicit false.
bool is_false(const json::Value& value, std::string_view name) {
  const auto* found = member(value, name);
  return found != nullptr && found->is_bool() && !found->get_bool();
}

// Escaped size of one character inside a JSON string.
std::uint64_t escaped_size(char32_t c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t': return 2;
    default: break;
  }
  if (c < 0x20) return 6;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

void append_escaped(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    return;
  }
  unicode::append(out, c);
}

// Tells whether a missing check mark is itself information. control_line prints "unchecked" only
// for these controls, while "checked" is printed for any element that carries the flag.
bool checkable(const json::Value& element) {
  const auto* type = string_member(element, "type");
  if (type != nullptr && (*type == "radio" || *type == "checkbox")) return true;
  const auto* role = string_member(element, "role");
  if (role == nullptr) return false;
  return *role == "radio" || *role == "switch" || *role == "checkbox" || *role == "menuitemradio" ||
         *role == "menuitemcheckbox";
}

// An explicit role wins over the tag. An input of type email is "input[email]" without a role, but
// just "combobox" if it has that role.
std::string kind_of(const json::Value& element) {
  const auto* role = string_member(element, "role");
  if (role != nullptr && !role->empty()) return std::string(*role);
  const auto* tag = string_member(element, "tag");
  const auto* type = string_member(element, "type");
  if (tag != nullptr && *tag == "input" && type != nullptr && !type->empty())
    return "input[" + std::string(*type) + "]";
  if (tag != nullptr) return std::string(*tag);
  return "element";
}

void append_options(std::string& line, const json::Value& element) {
  const auto* options = member(element, "options");
  if (options == nullptr || !options->is_array()) return;
  const auto& list = options->get_array();
  const std::size_t shown = std::min(list.size(), kOptionsShown);
  line += " options[";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += ", ";
    const auto* label = string_member(list[i], "label");
    // An option without a label is still listed, as an empty quoted string, so the shown count
    // stays in step with the list.
    line += clip_quote(label != nullptr ? std::string_view(*label) : std::string_view(), kOptionChars);
    if (is_true(list[i], "selected")) line += " selected";
    if (is_true(list[i], "disabled")) line += " disabled";
  }
  line += "]";
  // The snapshot may itself hold only part of the options, so its own total is preferred over the
  // list length. With 35 options listed the line ends in "+15 more options"; if options_total says
  // 50, it ends in "+30 more options".
  const std::uint64_t total = natural(member(element, "options_total")).value_or(list.size());
  if (total > shown) line += " +" + std::to_string(total - shown) + " more options";
}

// Builds one line such as: e5 input[checkbox] "Remember me" unchecked. Clipped strings are quoted
// and escaped here, and those quotes are escaped again when the line becomes a JSON string, which
// is why page_value measures the serialized form.
std::string control_line(const json::Value& element) {
  const auto* ref = string_member(element, "ref");
  std::string line = ref != nullptr ? std::string(*ref) : std::string("?");
  line += " " + kind_of(element);
  if (const auto* text = string_member(element, "text")) {
    const auto trimmed = unicode::trim(*text);
    if (!trimmed.empty()) line += " " + clip_quote(trimmed, kTextChars);
  }
  if (const auto* value = string_member(element, "value"); value != nullptr && !value->empty()) {
    line += " value=" + clip_quote(*value, kValueChars);
  }
  if (is_true(element, "checked")) {
    line += " checked";
  } else if (checkable(element)) {
    line += " unchecked";
  }
  if (is_true(element, "disabled")) line += " disabled";
  if (is_true(element, "readonly")) line += " readonly";
  if (is_true(element, "focused")) line += " focused";
  // Being offscreen takes precedence, so a control is reported as covered only if it is not marked
  // as outside the viewport.
  if (is_false(element, "in_viewport")) {
    line += " offscreen";
  } else if (is_false(element, "unobstructed")) {
    line += " covered";
  }
  // Only controls outside the main frame are labelled, which keeps the common line short.
  if (const auto* frame = string_member(element, "frame_id"); frame != nullptr && *frame != "main") {
    line += " frame=" + std::string(*frame);
  }
  const auto* tag = string_member(element, "tag");
  const auto* href = string_member(element, "href");
  if (tag != nullptr && *tag == "a" && href != nullptr && !href->empty())
    line += " href=" + clip_quote(*href, kHrefChars);
  append_options(line, element);
  return line;
}

// The page text chosen for the record with its paging members.
struct PageText {
  const json::String* text = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  bool has_next = false;
};

// Picks main_text whenever it is a string, and reads the offset, total and next offset under the
// same prefix so that the numbers describe the chosen text. A blank text is dropped, but its total
// is kept for the cursor page_value writes.
PageText choose_text(const json::Value& snapshot) {
  PageText out;
  const bool main = string_member(snapshot, "main_text") != nullptr;
  const std::string_view prefix = main ? "main_text" : "text";
  out.text = string_member(snapshot, prefix);
  const std::string base(prefix);
  out.offset = natural(member(snapshot, base + "_offset")).value_or(0);
  out.total = natural(member(snapshot, base + "_total_chars")).value_or(0);
  out.has_next = natural(member(snapshot, base + "_next_offset")).has_value();
  if (out.text != nullptr && unicode::is_blank(*out.text)) out.text = nullptr;
  return out;
}

// The longest prefix of `text` whose JSON string size fits `budget`, and its character count.
std::pair<std::string_view, std::uint64_t> text_piece(std::string_view text, std::uint64_t budget) {
  // Starts at 2 for the enclosing quotes. With a budget of 6 and the text a"b c, the characters
  // cost 1, 2 and 1, reaching 6; the space would make 7, so the piece is a"b and the count is 3.
  std::uint64_t used = 2;
  std::uint64_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = unicode::next(text, next);
    // Stopping before `i` moves keeps the cut on a character boundary.
    if (used + escaped_size(c) > budget) break;
    used += escaped_size(c);
    i = next;
    ++chars;
  }
  return {text.substr(0, i), chars};
}

void insert_head(json::Object& out, const json::Value& snapshot) {
  out["url"] = copy_or_null(snapshot, "url");
  out["title"] = copy_or_null(snapshot, "title");
  // A single tab is left out, since the url and title above already describe the page.
  if (const auto* tabs = member(snapshot, "tabs");
      tabs != nullptr && tabs->is_array() && tabs->get_array().size() >= 2) {
    json::Array listed;
    for (const auto& tab : tabs->get_array()) {
      listed.emplace_back(json::Object{{"id", copy_or_null(tab, "id")},
                                       {"title", copy_or_null(tab, "title")},
                                       {"url", copy_or_null(tab, "url")},
                                       {"active", copy_or_null(tab, "active")}});
    }
    out["tabs"] = std::move(listed);
  }
  if (const auto* appeared = member(snapshot, "appeared_text");
      appeared != nullptr && appeared->is_array() && !appeared->get_array().empty()) {
    out["appeared"] = *appeared;
  }
  if (const auto* query = member(snapshot, "text_query"); query != nullptr) {
    if (const auto* literal = string_member(*query, "literal")) {
      out["find"] = json::Object{{"text", *literal}, {"found", copy_or_null(*query, "found")}};
    }
  }
  if (const auto* frames = member(snapshot, "frames"); frames != nullptr && frames->is_array()) {
    for (const auto& frame : frames->get_array()) {
      // One inaccessible frame is enough for the note, and the loop stops there so the note
      // appears once.
      if (!is_false(frame, "accessible")) continue;
      out["notes"] = json::Array{json::Value(kFrameNote)};
      break;
    }
  }
}

}  // namespace

// Accepts whole non-negative numbers in any numeric representation: 3 and 3.0 give 3, while -1,
// 3.5, NaN and a null pointer give nothing.
std::optional<std::uint64_t> natural(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  if (value->is_double()) {
    const double d = value->get_double();
    // The 1.8e19 limit lies below 2^64, so the cast to an unsigned integer is defined. The cast
    // and back comparison then rejects fractions.
    if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<std::uint64_t>(d))) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

// The ellipsis goes inside the quotes and only when characters remain: abcdef clipped to 3 gives
// "abc…", and abc clipped to 3 gives "abc".
std::string clip_quote(std::string_view text, std::size_t count) {
  std::string out = "\"";
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    append_escaped(out, unicode::next(text, i));
    ++seen;
  }
  if (i < text.size()) out += "\u2026";
  out += "\"";
  return out;
}

std::uint64_t size(const json::Value& value) {
  try {
    return json::to_string(value).size();
  } catch (...) {
    return std::numeric_limits<std::uint64_t>::max();
  }
}

json::Value page_value(const json::Value& snapshot, std::uint64_t budget) {
  json::Object out;
  insert_head(out, snapshot);
  const PageText page_text = choose_text(snapshot);
  const bool has_text = page_text.text != nullptr;

  const std::uint64_t base = size(out) + kBaseRoom;
  const std::uint64_t remainder = budget > base ? budget - base : 0;
  const std::uint64_t available = std::max(remainder, has_text ? kFloorWithText : kFloorWithoutText);
  // Controls get 55 percent when there is text to show. With 3000 bytes available they may use
  // 1650, leaving at least 1350 for the text; whatever the controls do not spend also goes to the
  // text.
  const std::uint64_t control_budget =
      has_text ? static_cast<std::uint64_t>(static_cast<double>(available) * 0.55) : available;

  const auto* elements = member(snapshot, "elements");
  const std::size_t element_count = elements != nullptr && elements->is_array() ? elements->get_array().size() : 0;
  json::Array lines;
  std::uint64_t spent = 0;
  for (std::size_t i = 0; i < element_count; ++i) {
    std::string line = control_line(elements->get_array()[i]);
    // The extra byte is for the comma between array items. The line e1 button costs 9 characters,
    // 2 quotes and 1 comma, so 12.
    const std::uint64_t cost = size(json::Value(line)) + 1;
    // The first control is taken even if it alone exceeds the budget. Otherwise the cursor would
    // not move forward and the same page would be returned again.
    if (spent + cost > control_budget && !lines.empty()) break;
    spent += cost;
    lines.emplace_back(std::move(line));
  }
  const std::size_t taken = lines.size();
  out["controls"] = std::move(lines);

  const std::uint64_t element_offset = natural(member(snapshot, "element_offset")).value_or(0);
  const std::uint64_t element_total =
      natural(member(snapshot, "element_total")).value_or(element_offset + element_count);
  const std::uint64_t next_element = element_offset + taken;
  // Controls remain either because this record ran out of room or because the snapshot was itself
  // only one portion of the list.
  const bool more_controls =
      taken < element_count || natural(member(snapshot, "next_element_offset")).has_value();

  // The cursor is "controls:text", the format parse_cursor reads back.
  auto cursor = [](std::uint64_t elements_at, std::uint64_t text_at) {
    return std::to_string(elements_at) + ":" + std::to_string(text_at);
  };
  if (!has_text) {
    // The text side points at the end of the text, so the continuation asks for controls only.
    if (more_controls) out["more"] = cursor(next_element, page_text.total);
    return out;
  }
  const std::uint64_t text_budget = std::max(kTextFloor, available > spent ? available - spent : 0);
  const auto [piece, chars] = text_piece(*page_text.text, text_budget);
  const bool complete = piece.size() == page_text.text->size();
  out["text"] = piece;
  const std::uint64_t next_text = page_text.offset + chars;
  if (complete && !page_text.has_next) {
    if (more_controls) out["more"] = cursor(next_element, std::max(page_text.total, next_text));
    return out;
  }
  // Text remains here. If the controls are finished, their side is set to the end of the list so
  // they are not repeated: 30 controls all shown and text cut after 500 characters give "30:500".
  out["more"] = cursor(more_controls ? next_element : std::max(next_element, element_total), next_text);
  return out;
}

// Whitespace is trimmed only around the whole cursor, so " 20:500 " parses but "20: 500" does not.
// A second colon lands in the right side and is rejected as a non-digit.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cursor(std::string_view text) {
  text = unicode::trim(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view side) -> std::optional<std::uint64_t> {
    if (!side.empty() && side.front() == '+') side.remove_prefix(1);
    if (side.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (const char c : side) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Checks before multiplying, so the value cannot wrap. The largest 64-bit number, ending in
      // 5, passes; the same digits ending in 6 are refused.
      if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      out = out * 10 + digit;
    }
    return out;
  };
  const auto left = number(text.substr(0, colon));
  const auto right = number(text.substr(colon + 1));
  if (!left || !right) return std::nullopt;
  return std::make_pair(*left, *right);
}

}  // namespace kovra::tools_browser::view

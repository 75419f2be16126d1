// YAML front matter to JSON, on libyaml's event parser.

#include "yaml_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml.h>

namespace kovra::agent_skills {

namespace {

constexpr std::string_view kYamlCode = "yaml";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

// libyaml's event stream, one event held at a time.
class EventStream {
 public:
  explicit EventStream(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventStream() {
    release();
    yaml_parser_delete(&parser_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event, valid until the following call.
  Result<const yaml_event_t*> next() {
    release();
    if (!yaml_parser_parse(&parser_, &event_)) return error();
    held_ = true;
    return &event_;
  }

 private:
  void release() {
    if (held_) yaml_event_delete(&event_);
    held_ = false;
  }
  Error error() const {
    std::string message = parser_.problem != nullptr ? parser_.problem : "unreadable YAML";
    message += " at line " + std::to_string(parser_.problem_mark.line + 1) + " column " +
               std::to_string(parser_.problem_mark.column + 1);
    if (parser_.context != nullptr) message += std::string(", ") + parser_.context;
    return Error::coded(kYamlCode, message);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool held_ = false;
};

std::string_view text_of(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<json::Value> integer(std::string_view digits, bool negative, int base) {
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc()) {
    if (!negative && magnitude <= std::uint64_t{std::numeric_limits<std::int64_t>::max()})
      return json::Value(static_cast<std::int64_t>(magnitude));
    if (!negative) return json::Value(magnitude);
    if (magnitude <= std::uint64_t{1} << 63) return json::Value(static_cast<std::int64_t>(0 - magnitude));
  }
  return std::nullopt;  // out of range: read as a float below when decimal
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool float_syntax(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Non-finite floats become null here rather than when written, so that a stored front matter reads
// back equal to the one built from the package.
std::optional<json::Value> number(std::string_view s) {
  static constexpr std::string_view kSpecial[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                                                  "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (auto special : kSpecial) {
    if (s == special) return json::Value(nullptr);
  }
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return integer(s.substr(2), false, 8);
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return integer(s.substr(2), false, 16);
  const bool negative = s.starts_with('-');
  std::string_view unsigned_part = s;
  if (s.starts_with('-') || s.starts_with('+')) unsigned_part.remove_prefix(1);
  if (all_of(unsigned_part, is_digit)) {
    // Leading zeros make a text, not a number: "010" is not ten, nor eight.
    if (unsigned_part.size() > 1 && unsigned_part.front() == '0') return std::nullopt;
    if (auto v = integer(unsigned_part, negative, 10)) return v;
  }
  if (!float_syntax(s)) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), v);
  if (end != unsigned_part.data() + unsigned_part.size()) return std::nullopt;
  if (ec != std::errc()) return json::Value(nullptr);  // beyond a double's range, as non-finite
  return json::Value(negative ? -v : v);
}

// The core schema's reading of a plain scalar.
json::Value resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (auto v = number(s)) return *std::move(v);
  return json::String(s);
}

json::Value scalar_value(const yaml_event_t& e) {
  const std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  const std::string_view tag = text_of(e.data.scalar.tag);
  const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  if (!plain || tag == "!" || tag == kStrTag) return json::String(text);
  return resolve_plain(text);
}

// A value built once under an anchor, with its size and depth so that an alias costs what a copy
// of it costs.
struct Anchored {
  json::Value value;
  std::size_t values = 0;
  std::size_t depth = 0;
};

struct Frame {
  json::Value container;
  std::string anchor;
  std::size_t first_value = 0;  // the running count when the container opened
  std::size_t depth = 1;        // of the container's deepest content, itself counting as one
  std::optional<std::string> key;
};

class Builder {
 public:
  Result<void> on(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        return scalar(e);
      case YAML_ALIAS_EVENT:
        return alias(text_of(e.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return open(json::Array(), text_of(e.data.sequence_start.anchor));
      case YAML_MAPPING_START_EVENT:
        return open(json::Object(), text_of(e.data.mapping_start.anchor));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:
        return ok();
    }
  }

  json::Value take_root() { return std::move(root_); }

 private:
  bool awaiting_key() const {
    return !frames_.empty() && frames_.back().container.is_object() && !frames_.back().key.has_value();
  }

  Result<void> count(std::size_t values) {
    values_ += values;
    if (values_ > kMaxYamlValues)
      return Error::coded(kYamlCode, "front matter expands to more than " + std::to_string(kMaxYamlValues) + " values");
    return ok();
  }

  Result<void> scalar(const yaml_event_t& e) {
    KOVRA_TRY_VOID(count(1));
    const std::string_view anchor = text_of(e.data.scalar.anchor);
    if (awaiting_key()) {
      std::string key(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      if (!anchor.empty()) anchors_[std::string(anchor)] = {json::String(key), 1, 0};
      frames_.back().key.emplace(std::move(key));
      return ok();
    }
    json::Value v = scalar_value(e);
    if (!anchor.empty()) anchors_[std::string(anchor)] = {v, 1, 0};
    place(std::move(v), 0);
    return ok();
  }

  Result<void> alias(std::string_view name) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return Error::coded(kYamlCode, "unknown anchor " + std::string(name));
    const Anchored& a = it->second;
    KOVRA_TRY_VOID(count(a.values));
    if (awaiting_key()) {
      if (!a.value.is_string()) return Error::coded(kYamlCode, "a mapping key must be a scalar");
      frames_.back().key.emplace(a.value.get_string());
      return ok();
    }
    if (frames_.size() + a.depth > kMaxYamlDepth) return too_deep();
    place(json::Value(a.value), a.depth);
    return ok();
  }

  Result<void> open(json::Value container, std::string_view anchor) {
    if (awaiting_key()) return Error::coded(kYamlCode, "a mapping key must be a scalar");
    if (frames_.size() + 1 > kMaxYamlDepth) return too_deep();
    const std::size_t first = values_;
    KOVRA_TRY_VOID(count(1));
    frames_.push_back(Frame{std::move(container), std::string(anchor), first, 1, std::nullopt});
    return ok();
  }

  Result<void> close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (!f.anchor.empty()) anchors_[f.anchor] = {f.container, values_ - f.first_value, f.depth};
    place(std::move(f.container), f.depth);
    return ok();
  }

  // Puts a finished value where the open container expects it; `depth` is its own nesting.
  void place(json::Value v, std::size_t depth) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = frames_.back();
    top.depth = std::max(top.depth, depth + 1);
    if (top.container.is_array()) {
      top.container.get_array().push_back(std::move(v));
      return;
    }
    top.container.get_object()[*top.key] = std::move(v);
    top.key.reset();
  }

  static Error too_deep() {
    return Error::coded(kYamlCode, "front matter nests deeper than " + std::to_string(kMaxYamlDepth) + " levels");
  }

  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t values_ = 0;
  json::Value root_;
};

}  // namespace

Result<json::Value> read_yaml(std::string_view text) {
  EventStream events(text);
  Builder builder;
  bool seen_document = false;
  while (true) {
    KOVRA_TRY(const yaml_event_t* e, events.next());
    if (e->type == YAML_STREAM_END_EVENT) break;
    if (e->type == YAML_DOCUMENT_START_EVENT) {
      if (seen_document) return Error::coded(kYamlCode, "front matter holds more than one YAML document");
      seen_document = true;
    }
    KOVRA_TRY_VOID(builder.on(*e));
  }
  return builder.take_root();
}

}  // namespace kovra::agent_skills

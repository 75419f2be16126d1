// Where in a JSON text a record reader stopped. The reader works on a tree without positions; on a
// failure the text, which has already parsed, is walked again along the failure's steps.

#include <algorithm>

#include "strict_reader.hpp"

namespace kovra::studio_contract::reader {
namespace {

// Walks a text known to be well-formed JSON.
class TextWalk {
 public:
  // Keeps a view, not a copy, so the text must outlive the walk.
  explicit TextWalk(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }

  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // Skips blanks, then steps over `c` if it is next. On another byte it stays put and reports
  // nothing, which is enough because the text has already parsed.
  void expect(char c) {
    blanks();
    if (at_ < text_.size() && text_[at_] == c) ++at_;
  }
  void string() {
    blanks();
    if (at_ >= text_.size() || text_[at_] != '"') return;
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return;
      }
    }
  }
  void value() {
    blanks();
    if (at_ >= text_.size()) return;
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == '{' || c == '[') return container(c == '{');
    while (at_ < text_.size() && scalar_char(text_[at_])) ++at_;
  }
  // Moves to the start of member `index`'s name (an object's first byte must be next).
  void to_member(std::size_t index) {
    expect('{');
    // Each pass skips one name, colon, value and comma. In {"a":1,"b":2} index 1 takes one pass
    // and stops at offset 7, the opening quote of "b"; index 0 takes none.
    for (std::size_t i = 0; i < index; ++i) {
      string();
      expect(':');
      value();
      expect(',');
    }
    blanks();
  }
  void to_item(std::size_t index) {
    expect('[');
    for (std::size_t i = 0; i < index; ++i) {
      value();
      expect(',');
    }
    blanks();
  }

 private:
  static bool scalar_char(char c) {
    // The lowercase range covers true, false, null and the exponent e. A comma, bracket or blank
    // ends the scalar.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
  }
  void container(bool object) {
    const char close = object ? '}' : ']';
    ++at_;
    blanks();
    // An empty container must be caught before the loop, which expects at least one member or
    // item.
    if (at_ < text_.size() && text_[at_] == close) {
      ++at_;
      return;
    }
    while (at_ < text_.size()) {
      if (object) {
        string();
        expect(':');
      }
      value();
      blanks();
      if (at_ >= text_.size()) return;
      // In well-formed text this byte is a comma or the closing bracket. Both are consumed, and a
      // comma leads into the next round.
      const char next = text_[at_++];
      if (next == close) return;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

// Follows the steps inward and returns the offset just past the piece that failed. A member_value
// or item step stops at the start of a value so that the next step can enter it, while member_key
// and object_end finish at once. For {"a":1,"b":[2,3]}, member 1 and then item 1 lead to the 3 at
// offset 14, and the result is 15.
std::size_t locate(std::string_view text, std::span<const Step> where) {
  TextWalk walk(text);
  for (const Step& step : where) {
    switch (step.kind) {
      case Step::Kind::member_key:
        walk.to_member(step.index);
        walk.string();
        return walk.at();
      case Step::Kind::member_value:
        walk.to_member(step.index);
        walk.string();
        walk.expect(':');
        walk.blanks();
        break;
      case Step::Kind::item:
        walk.to_item(step.index);
        break;
      case Step::Kind::object_end:
        walk.value();
        return walk.at();
    }
  }
  walk.value();
  return walk.at();
}

std::string position_suffix(std::string_view text, std::size_t end) {
  const std::size_t last = std::min(end, text.size()) == 0 ? 0 : std::min(end, text.size()) - 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last; ++i) {
    if (text[i] != '\n') continue;
    ++line;
    line_start = i + 1;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(last - line_start + 1);
}

}  // namespace kovra::studio_contract::reader

// The lenient partial-object reader as a resumable state machine: the state between two calls is
// the position in the text plus whatever the unfinished token has collected.

#include "kovra/agent_model/partial_object.hpp"

#include <cstring>

#include "kovra/base/ascii.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_model::composing {

namespace {

// The four hex digits at text[i..i+4), or -1.
long hex4(std::string_view text, std::size_t i) {
  // The caller makes sure that four bytes are available from `i`. The digits accumulate from the
  // left: "00e9" gives 14 * 16 + 9 = 233. A real value is never negative, which leaves -1 free as
  // the failure mark.
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = ascii::hex_value(text[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Reads the length off the lead byte alone and validates nothing; a byte that fits none of the
// first three patterns counts as 4.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

// True means text[pos_] exists and starts a character that is not white space, so callers may
// index it directly. False means more text is needed.
bool PartialObject::skip_white_space(std::string_view text) {
  while (pos_ < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos_]);
    if (lead < 0x80) {
      if (lead == ' ' || (lead >= '\t' && lead <= '\r')) {
        ++pos_;
        continue;
      }
      return true;
    }
    const std::size_t len = utf8_length(lead);
    // A character cut off at the end of the text is left unread, with pos_ on its lead byte, so
    // the next call sees it whole.
    if (pos_ + len > text.size()) return false;
    std::size_t i = pos_;
    const char32_t c = unicode::next(text, i);
    if (!unicode::is_white_space(c)) return true;
    pos_ = i;
  }
  return false;
}

// Reads from inside the quotes up to and including the closing one. Once `cap` characters are
// kept, the rest is still parsed but dropped, as the closing quote must be found either way. When
// starved, pos_ stays before an incomplete escape, which is read again from its backslash; plain
// bytes already taken are not revisited.
PartialObject::Read PartialObject::read_string(std::string_view text, std::string* out, std::size_t cap) {
  auto keep = [&](char32_t c) {
    if (out == nullptr || value_chars_ >= cap) return;
    unicode::append(*out, c);
    ++value_chars_;
  };
  while (pos_ < text.size()) {
    const char ch = text[pos_];
    if (ch == '"') {
      ++pos_;
      return Read::finished;
    }
    if (ch == '\\') {
      if (pos_ + 1 >= text.size()) return Read::starved;
      const char e = text[pos_ + 1];
      if (e != 'u') {
        char decoded = 0;
        switch (e) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: return Read::invalid;
        }
        keep(static_cast<char32_t>(decoded));
        pos_ += 2;
        continue;
      }
      if (pos_ + 6 > text.size()) return Read::starved;
      const long unit = hex4(text, pos_ + 2);
      // A low surrogate cannot come first, so it is as invalid as a bad hex digit.
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return Read::invalid;
      if (unit < 0xD800 || unit > 0xDBFF) {
        keep(static_cast<char32_t>(unit));
        pos_ += 6;
        continue;
      }
      // A high surrogate must be followed by an escaped low one.
      if (pos_ + 12 > text.size()) {
        const std::string_view tail = text.substr(pos_ + 6);
        // Compares as much of the tail as has arrived with the start of a second escape. An empty
        // tail or a lone backslash may still become one and waits; any other first byte fails at
        // once.
        if (std::string_view("\\u").substr(0, tail.size()) != tail.substr(0, 2)) return Read::invalid;
        return Read::starved;
      }
      if (text[pos_ + 6] != '\\' || text[pos_ + 7] != 'u') return Read::invalid;
      const long low = hex4(text, pos_ + 8);
      if (low < 0xDC00 || low > 0xDFFF) return Read::invalid;
      // Joins the pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      keep(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      pos_ += 12;
      continue;
    }
    if (static_cast<unsigned char>(ch) < 0x20) return Read::invalid;
    // A run of plain bytes; the text is UTF-8, so a character counts at its lead byte.
    std::size_t end = pos_;
    while (end < text.size() && text[end] != '"' && text[end] != '\\' &&
           static_cast<unsigned char>(text[end]) >= 0x20) {
      ++end;
    }
    if (out != nullptr) {
      for (std::size_t i = pos_; i < end; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) {
          // The decision is made at the lead byte and kept in a member, because the continuation
          // bytes may only arrive with the next call. The cap therefore never splits a character.
          keeping_ = value_chars_ < cap;
          if (keeping_) ++value_chars_;
        }
        if (keeping_) out->push_back(text[i]);
      }
    }
    pos_ = end;
  }
  return Read::starved;
}

// A repeated key overwrites the value in its first position, and changed_ is set only if the value
// differs. Values are compared as capped, so a difference beyond the cap goes unnoticed.
void PartialObject::store() {
  for (auto& member : members_) {
    if (member.first == key_) {
      if (member.second != value_) changed_ = true;
      member.second = std::move(value_);
      return;
    }
  }
  members_.emplace_back(std::move(key_), std::move(value_));
  changed_ = true;
}

// `text` must be the earlier text with more appended, since pos_ indexes into it and consumed
// bytes are not read again. The result says whether this call added or altered a member. A member
// is stored only once its closing quote has arrived: {"a":"x","b":"y stores just "a". Once done,
// later calls return false.
bool PartialObject::advance(std::string_view text) {
  changed_ = false;
  while (state_ != State::done) {
    switch (state_) {
      case State::start:
        if (!skip_white_space(text)) return changed_;
        state_ = text[pos_] == '{' ? State::member : State::done;
        ++pos_;
        break;
      case State::member:
        if (!skip_white_space(text)) return changed_;
        // Commas are skipped without being required or counted. Any other byte than a quote ends
        // the object, the closing brace included; members stored so far remain.
        if (text[pos_] == ',') {
          ++pos_;
        } else if (text[pos_] == '"') {
          ++pos_;
          key_.clear();
          value_chars_ = 0;
          state_ = State::key;
        } else {
          state_ = State::done;
        }
        break;
      case State::key: {
        const Read r = read_string(text, &key_, static_cast<std::size_t>(-1));
        if (r == Read::starved) return changed_;
        state_ = r == Read::finished ? State::colon : State::done;
        break;
      }
      case State::colon:
        if (!skip_white_space(text)) return changed_;
        state_ = text[pos_] == ':' ? State::value : State::done;
        ++pos_;
        break;
      case State::value:
        if (!skip_white_space(text)) return changed_;
        if (text[pos_] == '"') {
          ++pos_;
          value_.clear();
          value_chars_ = 0;
          keeping_ = true;
          state_ = State::value_string;
        } else {
          // pos_ stays on the first byte of the value, so that the skip state counts an opening
          // bracket itself. Skipped values are not stored.
          depth_ = 0;
          state_ = State::skip;
        }
        break;
      case State::value_string: {
        const Read r = read_string(text, &value_, kPreviewChars);
        if (r == Read::starved) return changed_;
        if (r == Read::invalid) {
          state_ = State::done;
          break;
        }
        store();
        state_ = State::member;
        break;
      }
      case State::skip: {
        if (pos_ >= text.size()) return changed_;
        const char c = text[pos_];
        // Only a comma or brace outside nested brackets ends the value, and it is left for the
        // member state to consume. In [1,{"k":"}"}], the depth goes 1, 2, 1, 0 and the last comma
        // ends it; the brace in quotes does not count because strings go through skip_string.
        if (depth_ == 0 && (c == ',' || c == '}')) {
          state_ = State::member;
          break;
        }
        ++pos_;
        if (c == '"') {
          state_ = State::skip_string;
        } else if (c == '[' || c == '{') {
          ++depth_;
        } else if ((c == ']' || c == '}') && depth_ > 0) {
          --depth_;
        }
        break;
      }
      case State::skip_string: {
        const Read r = read_string(text, nullptr, 0);
        if (r == Read::starved) return changed_;
        state_ = r == Read::finished ? State::skip : State::done;
        break;
      }
      case State::done:
        break;
    }
  }
  return changed_;
}

}  // namespace kovra::agent_model::composing

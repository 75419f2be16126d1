#include "kovra/studio_contract/sql_tokens.hpp"

#include <cstddef>

namespace kovra::studio_contract {
namespace {

using Kind = SqlToken::Kind;

// Byte `i` of the text, or NUL past its end: SQLite reads a NUL-terminated text, and every rule
// below stops where it would.
char byte_at(std::string_view z, std::size_t i) { return i < z.size() ? z[i] : '\0'; }

bool is_decimal(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// A byte a name may hold past its first: letters, digits, "_", "$" and every byte of a multi-byte
// UTF-8 character.
bool is_name_byte(char c) { return is_letter(c) || is_decimal(c) || c == '_' || c == '$' || is_high(c); }

// White space inside a run of it; a vertical tab counts here, though no token may begin with one.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool starts_space(char c) { return is_space(c) && c != '\v'; }

struct Scan {
  Kind kind;
  std::size_t length;
};

std::size_t name_end(std::string_view z, std::size_t i) {
  while (is_name_byte(byte_at(z, i))) ++i;
  return i;
}

// '…', "…" or `…`: a doubled quote stands for one. Unterminated, it runs to the end and is refused.
Scan quoted(std::string_view z) {
  const char quote = z[0];
  std::size_t i = 1;
  for (char c = byte_at(z, i); c != '\0'; c = byte_at(z, ++i)) {
    if (c != quote) continue;
    if (byte_at(z, i + 1) != quote) return {quote == '\'' ? Kind::string : Kind::quoted_name, i + 1};
    ++i;
  }
  return {Kind::illegal, i};
}

// [...]: no escape; the first "]" closes it.
Scan bracketed(std::string_view z) {
  std::size_t i = 1;
  while (byte_at(z, i) != '\0' && byte_at(z, i) != ']') ++i;
  if (byte_at(z, i) == '\0') return {Kind::illegal, i};
  return {Kind::quoted_name, i + 1};
}

// x'..': an even number of hex digits between the quotes; anything else up to the next quote (or
// the end) is one refused token.
Scan blob(std::string_view z) {
  std::size_t i = 2;
  while (is_hex_digit(byte_at(z, i))) ++i;
  Kind kind = Kind::blob;
  if (byte_at(z, i) != '\'' || i % 2 != 0) {
    kind = Kind::illegal;
    while (byte_at(z, i) != '\0' && byte_at(z, i) != '\'') ++i;
  }
  if (byte_at(z, i) != '\0') ++i;
  return {kind, i};
}

// A decimal or real number, one that runs straight into a name's bytes refused whole; or a
// hexadecimal one, which ends at its last hex digit whatever follows (0x1g is 0x1 and then g).
Scan number(std::string_view z) {
  std::size_t i = 0;
  if (z[0] == '0' && (byte_at(z, 1) == 'x' || byte_at(z, 1) == 'X') && is_hex_digit(byte_at(z, 2))) {
    i = 3;
    while (is_hex_digit(byte_at(z, i))) ++i;
    return {Kind::number, i};
  }
  while (is_decimal(byte_at(z, i))) ++i;
  if (byte_at(z, i) == '.') {
    ++i;
    while (is_decimal(byte_at(z, i))) ++i;
  }
  const char sign = byte_at(z, i + 1);
  if ((byte_at(z, i) == 'e' || byte_at(z, i) == 'E') &&
      (is_decimal(sign) || ((sign == '+' || sign == '-') && is_decimal(byte_at(z, i + 2))))) {
    i += 2;
    while (is_decimal(byte_at(z, i))) ++i;
  }
  if (!is_name_byte(byte_at(z, i))) return {Kind::number, i};
  return {Kind::illegal, name_end(z, i)};
}

// :aaa, @aaa, $aaa, #aaa: name bytes and "::" pairs, then, once there was a name byte, a "("
// suffix running to ")" (which ends it) or to white space (which leaves it refused). Quotes and
// brackets inside are its own bytes.
Scan named_parameter(std::string_view z) {
  std::size_t names = 0;
  std::size_t i = 1;
  Kind kind = Kind::parameter;
  for (char c = byte_at(z, i); c != '\0'; c = byte_at(z, ++i)) {
    if (is_name_byte(c)) {
      ++names;
    } else if (c == '(' && names > 0) {
      do {
        c = byte_at(z, ++i);
      } while (c != '\0' && !is_space(c) && c != ')');
      if (c == ')') {
        ++i;
      } else {
        kind = Kind::illegal;
      }
      break;
    } else if (c == ':' && byte_at(z, i + 1) == ':') {
      ++i;
    } else {
      break;
    }
  }
  return {names == 0 ? Kind::illegal : kind, i};
}

// "--" to the end of the line (the line feed not included), "/*" to "*/" or to the end of the
// text; "/*" as the text's last two bytes is a slash and a star.
Scan comment_or_operator(std::string_view z) {
  const char c1 = byte_at(z, 1);
  if (z[0] == '-') {
    if (c1 == '-') {
      std::size_t i = 2;
      while (byte_at(z, i) != '\0' && byte_at(z, i) != '\n') ++i;
      return {Kind::space, i};
    }
    if (c1 == '>') return {Kind::punctuation, byte_at(z, 2) == '>' ? 3u : 2u};
    return {Kind::punctuation, 1};
  }
  if (c1 != '*' || byte_at(z, 2) == '\0') return {Kind::punctuation, 1};
  std::size_t i = 3;
  char c = byte_at(z, 2);
  while (c != '*' || byte_at(z, i) != '/') {
    c = byte_at(z, i);
    if (c == '\0') break;
    ++i;
  }
  return {Kind::space, c != '\0' ? i + 1 : i};
}

Scan operator_at(std::string_view z) {
  const char c1 = byte_at(z, 1);
  switch (z[0]) {
    case '=':
      return {Kind::punctuation, c1 == '=' ? 2u : 1u};
    case '<':
      return {Kind::punctuation, c1 == '=' || c1 == '>' || c1 == '<' ? 2u : 1u};
    case '>':
      return {Kind::punctuation, c1 == '=' || c1 == '>' ? 2u : 1u};
    case '!':
      return c1 == '=' ? Scan{Kind::punctuation, 2} : Scan{Kind::illegal, 1};
    case '|':
      return {Kind::punctuation, c1 == '|' ? 2u : 1u};
    case '(':
    case ')':
    case ';':
    case '+':
    case '*':
    case '%':
    case ',':
    case '&':
    case '~':
    case '.':
      return {Kind::punctuation, 1};
    default:
      return {Kind::illegal, 1};
  }
}

// The token at the start of `z`, which is not empty and does not begin with NUL.
Scan scan(std::string_view z) {
  const char c = z[0];
  if (starts_space(c)) {
    std::size_t i = 1;
    while (is_space(byte_at(z, i))) ++i;
    return {Kind::space, i};
  }
  if (c == '-' || c == '/') return comment_or_operator(z);
  if (c == '\'' || c == '"' || c == '`') return quoted(z);
  if (c == '[') return bracketed(z);
  if (is_decimal(c) || (c == '.' && is_decimal(byte_at(z, 1)))) return number(z);
  if (c == '?') {
    std::size_t i = 1;
    while (is_decimal(byte_at(z, i))) ++i;
    return {Kind::parameter, i};
  }
  if (c == '$' || c == '@' || c == ':' || c == '#') return named_parameter(z);
  if ((c == 'x' || c == 'X') && byte_at(z, 1) == '\'') return blob(z);
  // The UTF-8 byte order mark is white space.
  if (c == '\xEF' && byte_at(z, 1) == '\xBB' && byte_at(z, 2) == '\xBF') return {Kind::space, 3};
  if (is_letter(c) || c == '_' || is_high(c)) return {Kind::name, name_end(z, 1)};
  return operator_at(z);
}

}  // namespace

bool SqlTokens::next(SqlToken& token) {
  if (at_ >= sql_.size() || sql_[at_] == '\0') return false;
  const std::string_view rest = sql_.substr(at_);
  const Scan found = scan(rest);
  token = SqlToken{found.kind, rest.substr(0, found.length)};
  at_ += found.length;
  return true;
}

bool SqlTokens::next_significant(SqlToken& token) {
  while (next(token)) {
    if (token.kind != Kind::space) return true;
  }
  return false;
}

std::string unquoted(const SqlToken& token) {
  const std::string_view text = token.text;
  if ((token.kind != Kind::quoted_name && token.kind != Kind::string) || text.size() < 2) return std::string(text);
  const std::string_view inside = text.substr(1, text.size() - 2);
  if (text[0] == '[') return std::string(inside);
  std::string out;
  out.reserve(inside.size());
  for (std::size_t i = 0; i < inside.size(); ++i) {
    out += inside[i];
    if (inside[i] == text[0]) ++i;  // the second of a doubled quote
  }
  return out;
}

}  // namespace kovra::studio_contract

/*
 * Turns C++ source text into tokens, includes and macros, then answers layering questions from the
 * token list: which classes and namespaces a text declares, where it compares or lists known
 * names, and where it names linker symbols. `Lexer` makes one forward pass; the token functions
 * then work by index and count brackets instead of parsing the grammar, so unmatched brackets give
 * an end index or npos, not an error. Token text is a view into the scanned string, which must
 * outlive the tokens. The CMake functions are separate and work on plain text.
 */
#include "runtime/layer_scan.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace kovra::test::layers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool starts_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool in_word(char c) { return starts_word(c) || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n'; }

// Cuts one text into tokens. It walks the characters by pointer: the suite runs sanitized, and the
// scan of every runtime source is most of the layer rules' time.
class Lexer {
 public:
  // The reserve is only a guess of one token per five characters; denser text still grows the
  // vector.
  explicit Lexer(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {
    out_.tokens.reserve(text.size() / 5);
  }

  Scanned run() {
    bool line_start = true;
    while (at_ < end_) {
      const char c = *at_;
      if (c == '\n') {
        ++line_;
        ++at_;
        line_start = true;
      } else if (is_space(c)) {
        ++at_;
      } else if (c == '/' && peek() == '/') {
        skip_to_line_end();
      } else if (c == '/' && peek() == '*') {
        skip_block_comment();
      } else if (line_start && c == '#') {
        directive();
      } else {
        line_start = false;
        token();
      }
    }
    // The result is moved out, so one lexer serves one run.
    return std::move(out_);
  }

 private:
  // Gives '\0' at the end of the text, so callers can test the next character without a bounds
  // check.
  char peek() const { return at_ + 1 < end_ ? at_[1] : '\0'; }

  // Moves to `to`, counting the newlines passed.
  void advance_to(const char* to) {
    // Block comments, directives and raw strings can span lines, so they move through here;
    // setting `at_` directly would lose their newlines from `line_`.
    for (; at_ < to; ++at_) line_ += *at_ == '\n' ? 1 : 0;
  }

  // Stops on the newline, not past it, so that `run` counts it and sets `line_start` again.
  void skip_to_line_end() {
    while (at_ < end_ && *at_ != '\n') ++at_;
  }

  void skip_block_comment() {
    const char* close = at_ + 2;
    while (close + 1 < end_ && !(close[0] == '*' && close[1] == '/')) ++close;
    // A comment that is never closed swallows the rest of the text.
    advance_to(close + 1 < end_ ? close + 2 : end_);
  }

  // A preprocessor line, continued by backslashes; an #include and a #define are kept.
  void directive() {
    const int line = line_;
    const char* stop = at_;
    while (stop < end_ && *stop != '\n') stop += (*stop == '\\' && stop + 1 < end_ && stop[1] == '\n') ? 2 : 1;
    stop = std::min(stop, end_);
    std::string_view body(at_ + 1, static_cast<std::size_t>(stop - at_ - 1));
    advance_to(stop);
    // Blanks may stand between `#` and the word, as in `#  include`; a lone `#` records nothing.
    const auto word = body.find_first_not_of(" \t");
    if (word == std::string_view::npos) return;
    body.remove_prefix(word);
    if (body.starts_with("include")) return include(body.substr(7), line);
    if (body.starts_with("define")) return define(body.substr(6), line);
  }

  void include(std::string_view rest, int line) {
    // The first quote or angle bracket decides which closer to look for. An include that names a
    // macro has neither and is not recorded.
    const auto open = rest.find_first_of("\"<");
    if (open == std::string_view::npos) return;
    const auto close = rest.find(rest[open] == '"' ? '"' : '>', open + 1);
    if (close == std::string_view::npos) return;
    out_.includes.push_back({std::string(rest.substr(open + 1, close - open - 1)), line});
  }

  // The macro's name, its parameters passed over, and its body read as code.
  void define(std::string_view rest, int line) {
    std::size_t at = 0;
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    const std::size_t name = at;
    while (at < rest.size() && in_word(rest[at])) ++at;
    if (at == name) return;
    std::string_view body = rest.substr(at);
    // Only a parenthesis that touches the name starts a parameter list; in `#define X (a)` the
    // body begins with a space and keeps its parentheses. Without a `)`, `find` gives npos, npos +
    // 1 wraps to 0, and nothing is removed.
    if (body.starts_with("(")) body.remove_prefix(std::min(body.size(), body.find(')') + 1));
    // Lexing the body again keeps a word such as `class` inside a string or comment from counting
    // as a declaration. Only the flag survives; the inner tokens and their line numbers are
    // dropped.
    const auto inner = Lexer(body).run();
    const bool declares = std::any_of(inner.tokens.begin(), inner.tokens.end(), [](const Token& token) {
      return token.kind == Token::Kind::word && (token.text == "class" || token.text == "struct" ||
                                                 token.text == "union" || token.text == "namespace");
    });
    out_.macros.push_back({std::string(rest.substr(name, at - name)), line, declares});
  }

  void push(Token::Kind kind, const char* from, const char* to) {
    // Callers push before they move `at_`, so a raw string over several lines carries the line it
    // starts on.
    out_.tokens.push_back({std::string_view(from, static_cast<std::size_t>(to - from)), line_, kind});
  }

  void token() {
    const char c = *at_;
    if (starts_word(c)) return word();
    if (is_digit(c) || (c == '.' && is_digit(peek()))) return number();
    if (c == '"' || c == '\'') return quoted(c);
    const char next = peek();
    // These pairs become one token because later code depends on it: a single `:` after a class
    // name means a base clause, so `::` must not look like one. `>>` stays two tokens, which lets
    // the template depth counts close `A<B<C>>` one level at a time.
    const bool pair = (c == ':' && next == ':') || (next == '=' && (c == '=' || c == '!' || c == '<' || c == '>')) ||
                      (c == '-' && next == '>') || (c == '&' && next == '&') || (c == '|' && next == '|');
    push(Token::Kind::punct, at_, at_ + (pair ? 2 : 1));
    at_ += pair ? 2 : 1;
  }

  void word() {
    const char* stop = at_;
    while (stop < end_ && in_word(*stop)) ++stop;
    const std::string_view word(at_, static_cast<std::size_t>(stop - at_));
    const char next = stop < end_ ? *stop : '\0';
    // Raw strings need their own path: they may hold quotes, backslashes and newlines that
    // `quoted` would misread. The test of the last letter only spares most words the five
    // comparisons.
    if (next == '"' && word.back() == 'R' &&
        (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
      at_ = stop;
      return raw_string();
    }
    if ((next == '"' || next == '\'') && (word == "u8" || word == "u" || word == "U" || word == "L")) {
      // No token is pushed for the prefix, so the literal stays directly next to the `==`, `case`
      // or `{` before it.
      at_ = stop;  // an encoding prefix: the literal follows
      return;
    }
    push(Token::Kind::word, at_, stop);
    at_ = stop;
  }

  // Digits, digit separators, suffixes and exponents: one word that no rule reads.
  void number() {
    // Starts one past the first character, so a leading `.` is accepted and `stop[-1]` is valid in
    // the loop.
    const char* stop = at_ + 1;
    while (stop < end_) {
      const char c = *stop;
      const char before = stop[-1];
      // A sign belongs to the number only after an exponent letter: `1e-5` is one token, `1-5` is
      // three. The separator in `1'000` is also taken here, before it could open a character
      // literal.
      const bool sign = (c == '+' || c == '-') && (before == 'e' || before == 'E' || before == 'p' || before == 'P');
      if (!in_word(c) && c != '.' && c != '\'' && !sign) break;
      ++stop;
    }
    push(Token::Kind::word, at_, stop);
    at_ = stop;
  }

  // Handles string and character literals alike. The token holds the text between the quotes with
  // its escapes left as written, and may be empty.
  void quoted(char quote) {
    const char* stop = at_ + 1;
    while (stop < end_ && *stop != quote && *stop != '\n') stop += *stop == '\\' ? 2 : 1;
    // A backslash as the last character makes the loop step one past the end; this pulls it back.
    stop = std::min(stop, end_);
    push(Token::Kind::literal, at_ + 1, stop);
    // The closing quote is passed if there is one. A literal cut off by a newline leaves that
    // newline for `run` to count.
    at_ = stop < end_ && *stop == quote ? stop + 1 : stop;
  }

  // R"delimiter( ... )delimiter"
  void raw_string() {
    // `at_` stands on the opening quote here, so the delimiter is what lies between it and the
    // `(`.
    const char* open = at_ + 1;
    while (open < end_ && *open != '(' && *open != '\n') ++open;
    if (open >= end_ || *open != '(') return skip_to_line_end();
    // For `R"x(a)b)x"` the closer is `)x"`, so the inner `)` does not end the literal and the
    // token is `a)b`.
    const std::string close = ")" + std::string(at_ + 1, open) + "\"";
    const std::string_view rest(open + 1, static_cast<std::size_t>(end_ - open - 1));
    const auto found = rest.find(close);
    // Without a closer the literal runs to the end of the text.
    const char* stop = found == std::string_view::npos ? end_ : open + 1 + found;
    push(Token::Kind::literal, open + 1, stop);
    advance_to(stop == end_ ? end_ : stop + close.size());
  }

  // Both pointers borrow the caller's text; the lexer owns no copy.
  const char* at_;
  const char* end_;
  int line_ = 1;
  Scanned out_;
};

// The kind is tested first because a literal's text may be empty, and then `text[0]` would be out
// of range; punctuation and word tokens hold at least one character. `text` must not be empty
// either.
bool is(const Token& token, std::string_view text) {
  return token.kind == Token::Kind::punct && token.text[0] == text[0] && token.text == text;
}

bool is_word(const Token& token, std::string_view text) {
  return token.kind == Token::Kind::word && token.text[0] == text[0] && token.text == text;
}

// The three bracket kinds count alike, without checking that an opener and its closer match. Angle
// brackets are left out because `<` may also be a comparison.
bool opens(const Token& token) { return is(token, "(") || is(token, "[") || is(token, "{"); }
bool closes(const Token& token) { return is(token, ")") || is(token, "]") || is(token, "}"); }

// The index just past the group that opens at `open`, or the end.
std::size_t past_group(const std::vector<Token>& tokens, std::size_t open) {
  // Depth starts at zero, so `open` must be the index of an opener. For `( a [ b ] )` opened at 0
  // the result is 6.
  int depth = 0;
  for (std::size_t at = open; at < tokens.size(); ++at) {
    if (opens(tokens[at])) ++depth;
    if (closes(tokens[at]) && --depth == 0) return at + 1;
  }
  return tokens.size();
}

// The index of the opener of the group that `close` closes, or npos.
std::size_t group_start(const std::vector<Token>& tokens, std::size_t close) {
  int depth = 0;
  // Testing before the decrement lets the unsigned index reach 0 and then stop; starting at `close
  // + 1` makes the closer itself the first token counted.
  for (std::size_t at = close + 1; at-- > 0;) {
    if (closes(tokens[at])) ++depth;
    if (opens(tokens[at]) && --depth == 0) return at;
  }
  return std::string_view::npos;
}

// The opener of the innermost group holding `at`, or npos.
std::size_t enclosing_open(const std::vector<Token>& tokens, std::size_t at) {
  int depth = 0;
  for (std::size_t back = at; back-- > 0;) {
    if (closes(tokens[back])) ++depth;
    // The depth is tested before it drops, so the first opener with no closer behind it wins: from
    // `c` in `f(a, (b), c` the inner pair cancels out and the opener after `f` is returned.
    if (opens(tokens[back]) && depth-- == 0) return back;
  }
  return std::string_view::npos;
}

// An identifier or a member name holding the relay contract's word for a command: `kind`,
// `kind_text`, `"kind"`, `action`.
bool names_relay_word(const Token& token) {
  if (token.kind == Token::Kind::punct) return false;
  const auto text = token.text;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t at = 0;
  // Splits the text into runs of letters and compares whole runs with case: `kind_text` and
  // `kind2` match, `kinds` and `commandKind` do not.
  while (at < text.size()) {
    while (at < text.size() && !is_letter(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && is_letter(text[end])) ++end;
    const auto part = text.substr(at, end - at);
    if (part == "kind" || part == "action") return true;
    at = end;
  }
  return false;
}

bool any_relay_word(const std::vector<Token>& tokens, std::size_t begin, std::size_t end) {
  return std::any_of(tokens.begin() + static_cast<std::ptrdiff_t>(begin),
                     tokens.begin() + static_cast<std::ptrdiff_t>(end), names_relay_word);
}

// Any other punctuation ends an operand, so in `a && msg.kind == "x"` the walk back from `==`
// would not pass the `&&`.
bool operand_piece(const Token& token) {
  return token.kind != Token::Kind::punct || is(token, ".") || is(token, "->") || is(token, "::");
}

// Whether the operand that ends just before `end` (names, member accesses and bracketed groups,
// walking back) names a relay word.
bool left_operand_names_relay(const std::vector<Token>& tokens, std::size_t end) {
  for (std::size_t at = end; at-- > 0;) {
    if (closes(tokens[at])) {
      const auto open = group_start(tokens, at);
      if (open == std::string_view::npos) return false;
      if (any_relay_word(tokens, open, at)) return true;
      // The loop's decrement then lands on the token before the opener. For `kind_of(msg) == "x"`
      // the group `(msg)` names nothing, and the next step finds `kind_of`.
      at = open;
      continue;
    }
    if (!operand_piece(tokens[at])) return false;
    if (names_relay_word(tokens[at])) return true;
  }
  return false;
}

// The mirror of the left walk, for a literal written first. When `begin` is the end of the list
// the answer is false.
bool right_operand_names_relay(const std::vector<Token>& tokens, std::size_t begin) {
  for (std::size_t at = begin; at < tokens.size(); ++at) {
    if (opens(tokens[at])) {
      const auto end = past_group(tokens, at);
      if (any_relay_word(tokens, at, end)) return true;
      // The loop's increment then lands just past the group.
      at = end - 1;
      continue;
    }
    if (!operand_piece(tokens[at])) return false;
    if (names_relay_word(tokens[at])) return true;
  }
  return false;
}

// Whether the braced table opening at `open` serves a relay word: the call or statement it stands
// in names one before it (`one_of(kind, {...})`).
bool table_context_names_relay(const std::vector<Token>& tokens, std::size_t open) {
  for (std::size_t back = open; back-- > 0;) {
    const auto& token = tokens[back];
    // These tokens bound the search, so a relay word in an earlier statement or outside the call's
    // parenthesis does not count. A declaration such as `kind_names[] = {...}` does, by its own
    // name.
    if (is(token, ";") || is(token, "{") || is(token, "}") || is(token, "(")) return false;
    if (names_relay_word(token)) return true;
  }
  return false;
}

// Whether the literal at `at` is an entry of a braced table of names.
bool in_name_table(const std::vector<Token>& tokens, std::size_t at, const std::set<std::string, std::less<>>& names) {
  const auto open = enclosing_open(tokens, at);
  // The innermost group must be the brace itself: in `{f("a"), 1}` the literal belongs to the
  // call, not to the table.
  if (open == std::string_view::npos || !is(tokens[open], "{")) return false;
  const auto close = past_group(tokens, open) - 1;
  std::vector<std::pair<std::size_t, std::size_t>> entries;  // [begin, end) of each entry
  std::size_t begin = open + 1;
  // The closing brace is visited too, since it ends the last entry as a comma would.
  for (std::size_t inside = open + 1; inside <= close && inside < tokens.size(); ++inside) {
    if (inside < close && opens(tokens[inside])) {
      // Nested groups are jumped over, so their commas do not split the outer entry.
      inside = past_group(tokens, inside) - 1;
      continue;
    }
    if (is(tokens[inside], ",") || inside == close) {
      // The check drops the empty entry after a trailing comma, which would otherwise count
      // towards the table's size.
      if (inside > begin) entries.emplace_back(begin, inside);
      begin = inside + 1;
    }
  }
  // An entry is a name only if it is a single literal token found in `names`.
  const auto is_name = [&](const std::pair<std::size_t, std::size_t>& entry) {
    return entry.second == entry.first + 1 && tokens[entry.first].kind == Token::Kind::literal &&
           names.contains(tokens[entry.first].text);
  };
  const auto own = std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == at; });
  if (own == entries.end() || !is_name(*own)) return false;
  // Two shapes count: a row led by a name, like `{"a", 3}`, and a list with two or more names
  // anywhere, like `{3, "a", "b"}`. A lone `{"a"}` is neither. `entries` cannot be empty here,
  // because `own` was found in it.
  const bool row = is_name(entries.front()) && entries.size() >= 2;
  const bool list = std::count_if(entries.begin(), entries.end(), is_name) >= 2;
  return (row || list) && !table_context_names_relay(tokens, open);
}

}  // namespace

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The tokens view `text`, so do not pass a temporary string and keep the result.
Scanned scan(std::string_view text) { return Lexer(text).run(); }

// Reports a class only while every open brace belongs to a named namespace. `namespace a { class B
// { class C; }; }` gives `a::B` alone, because the body of `B` opens an unnamed scope.
std::vector<NamespaceClass> namespace_classes(const std::vector<Token>& tokens) {
  struct Scope {
    bool named_namespace;
    std::string name;
  };
  std::vector<Scope> scopes;
  std::size_t unnamed = 0;  // the scopes that are no named namespace
  std::vector<NamespaceClass> out;
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const auto& token = tokens[at];
    if (is(token, "{")) {
      scopes.push_back({false, ""});
      ++unnamed;
      continue;
    }
    if (is(token, "}")) {
      // A stray closer is ignored, so `scopes.back()` is not read on an empty stack.
      if (scopes.empty()) continue;
      unnamed -= scopes.back().named_namespace ? 0 : 1;
      scopes.pop_back();
      continue;
    }
    if (is_word(token, "namespace")) {
      std::string name;
      std::size_t next = at + 1;
      for (; next < tokens.size() && (tokens[next].kind == Token::Kind::word || is(tokens[next], "::")); ++next) {
        if (is_word(tokens[next], "inline")) continue;
        name += tokens[next].text;
      }
      if (next < tokens.size() && is(tokens[next], "{")) {
        // Read before the move below, which may leave `name` empty.
        const bool named = !name.empty();
        scopes.push_back({named, std::move(name)});
        unnamed += named ? 0 : 1;
        // Skips to the brace, which would otherwise be pushed a second time as an unnamed scope. A
        // namespace alias or `using namespace` has no brace here and opens nothing.
        at = next;
      }
      continue;
    }
    if (unnamed > 0 || (!is_word(token, "class") && !is_word(token, "struct"))) continue;
    // Leaves out friend declarations, `enum class`, and the `class` of a template parameter, which
    // follows `<` or `,`.
    if (at > 0 && (is_word(tokens[at - 1], "friend") || is_word(tokens[at - 1], "enum") || is(tokens[at - 1], "<") ||
                   is(tokens[at - 1], ","))) {
      continue;
    }
    std::size_t name = at + 1;
    // One call passes a whole `[[...]]`, since both brackets count towards the depth.
    while (name + 1 < tokens.size() && is(tokens[name], "[") && is(tokens[name + 1], "["))
      name = past_group(tokens, name);
    if (name < tokens.size() && is_word(tokens[name], "alignas")) name = past_group(tokens, name + 1);
    if (name + 1 >= tokens.size() || tokens[name].kind != Token::Kind::word) continue;
    const auto& after = tokens[name + 1];
    // The token after the name decides. `struct X f();`, `struct X<int> {` and `struct A::B {` fit
    // neither case and are not reported.
    const bool declared = is(after, ";");
    const bool defined = is(after, "{") || is(after, ":") || is_word(after, "final");
    if (!declared && !defined) continue;
    std::string qualified;
    // Each scope here has a name, as `unnamed` is zero. A scope opened as `a::b` is stored whole,
    // so a class `C` in it becomes `a::b::C`.
    for (const auto& scope : scopes) qualified += scope.name + "::";
    qualified += tokens[name].text;
    out.push_back({std::move(qualified), defined, token.line});
  }
  return out;
}

namespace {

// The index just past `class X;` or `struct X;` (after a template's parameter list, if any) that
// begins at `at`, or `at` for anything else.
std::size_t past_class_declaration(const std::vector<Token>& tokens, std::size_t at) {
  std::size_t next = at;
  if (next < tokens.size() && is_word(tokens[next], "template") && next + 1 < tokens.size() &&
      is(tokens[next + 1], "<")) {
    // Counts angle brackets, so `template <template <class> class T>` ends at its last `>`.
    int depth = 0;
    for (++next; next < tokens.size(); ++next) {
      if (is(tokens[next], "<")) ++depth;
      if (is(tokens[next], ">") && --depth == 0) break;
    }
    ++next;
  }
  if (next + 2 >= tokens.size() || !(is_word(tokens[next], "class") || is_word(tokens[next], "struct"))) return at;
  if (tokens[next + 1].kind != Token::Kind::word || !is(tokens[next + 2], ";")) return at;
  return next + 3;
}

// The index just past `template <> struct Codec<...>;` or the same with its class body (and the
// `;` after it) that begins at `at`, or `at` for anything else.
std::size_t past_codec_specialization(const std::vector<Token>& tokens, std::size_t at) {
  // The six fixed tokens are checked first, so the indexing below stays in range.
  if (at + 5 >= tokens.size() || !is_word(tokens[at], "template") || !is(tokens[at + 1], "<") ||
      !is(tokens[at + 2], ">") || !(is_word(tokens[at + 3], "struct") || is_word(tokens[at + 3], "class")) ||
      !is_word(tokens[at + 4], "Codec") || !is(tokens[at + 5], "<")) {
    return at;
  }
  std::size_t next = at + 5;
  for (int depth = 0; next < tokens.size(); ++next) {
    if (is(tokens[next], "<")) ++depth;
    if (is(tokens[next], ">") && --depth == 0) break;
  }
  ++next;
  // With `template <> struct Codec<X>;` at index 0, the `>` is at 7, the `;` at 8 and the result
  // is 9. Otherwise the loop below passes a `final` or base clause to reach the body.
  if (next < tokens.size() && is(tokens[next], ";")) return next + 1;
  while (next < tokens.size() && !is(tokens[next], "{") && !is(tokens[next], ";")) ++next;
  if (next >= tokens.size() || !is(tokens[next], "{")) return at;
  next = past_group(tokens, next);
  return next < tokens.size() && is(tokens[next], ";") ? next + 1 : at;
}

}  // namespace

// Makes one block per opened named namespace, so a namespace opened twice gives two. In a block,
// class declarations count for nothing and Codec specializations set only `defines`; other tokens
// also set `other_line` if it is still 0. A block that defines with `other_line` at 0 therefore
// holds nothing but such specializations.
std::vector<NamespaceBlock> namespace_blocks(const std::vector<Token>& tokens) {
  struct Scope {
    std::size_t block;  // into `out`, or npos for a brace that opens no named namespace
  };
  constexpr std::size_t kNoBlock = static_cast<std::size_t>(-1);
  std::vector<NamespaceBlock> out{{"", false, 1}};  // the global namespace, reported only if it defines
  std::vector<Scope> scopes{{0}};
  for (std::size_t at = 0; at < tokens.size();) {
    const auto& token = tokens[at];
    const std::size_t block = scopes.back().block;
    if (is(token, "}")) {
      // The global scope stays at the bottom of the stack, so `scopes.back()` is valid even after
      // stray closers.
      if (scopes.size() > 1) scopes.pop_back();
      ++at;
      continue;
    }
    if (block == kNoBlock) {  // inside a class, a function or an anonymous namespace: only braces count
      if (is(token, "{")) scopes.push_back({kNoBlock});
      ++at;
      continue;
    }
    if (is_word(token, "namespace")) {
      std::string name;
      std::size_t next = at + 1;
      for (; next < tokens.size() && (tokens[next].kind == Token::Kind::word || is(tokens[next], "::")); ++next) {
        if (!is_word(tokens[next], "inline")) name += tokens[next].text;
      }
      if (next < tokens.size() && is(tokens[next], "{")) {
        if (name.empty()) {  // an anonymous namespace's contents are its enclosing namespace's
          out[block].defines = true;
          if (out[block].other_line == 0) out[block].other_line = token.line;
          scopes.push_back({kNoBlock});
        } else {
          const auto& outer = out[block].qualified;
          // The new element is built from `outer` before `push_back` may reallocate `out`; `outer`
          // must not be used afterwards.
          out.push_back({outer.empty() ? name : outer + "::" + name, false, token.line});
          scopes.push_back({out.size() - 1});
        }
        at = next + 1;
        continue;
      }
    }
    const auto past = past_class_declaration(tokens, at);
    if (past != at) {
      at = past;
      continue;
    }
    out[block].defines = true;
    const auto codec = past_codec_specialization(tokens, at);
    if (codec != at) {
      at = codec;
      continue;
    }
    if (out[block].other_line == 0) out[block].other_line = token.line;
    // A brace met here opens a function, class or initializer, whose contents are passed over
    // until it closes.
    if (is(token, "{")) scopes.push_back({kNoBlock});
    ++at;
  }
  // Done last, because `scopes` holds indexes into `out` that an earlier erase would shift.
  if (!out.front().defines) out.erase(out.begin());
  return out;
}

// The tests run in order and the first that applies settles the literal, so each gives at most one
// match.
std::vector<NameMatch> name_matches(const std::vector<Token>& tokens, const std::set<std::string, std::less<>>& names) {
  std::vector<NameMatch> out;
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const auto& token = tokens[at];
    if (token.kind != Token::Kind::literal || !names.contains(token.text)) continue;
    const auto match = [&](NameMatch::How how) { out.push_back({how, std::string(token.text), token.line}); };
    const bool before = at > 0 && (is(tokens[at - 1], "==") || is(tokens[at - 1], "!="));
    const bool after = at + 1 < tokens.size() && (is(tokens[at + 1], "==") || is(tokens[at + 1], "!="));
    if (before || after) {
      // The walk covers the other side of the operator. `name == "open"` is reported; `msg.kind ==
      // "open"` is dropped, and the `continue` keeps it from being tried as a table entry.
      const bool relay = before ? left_operand_names_relay(tokens, at - 1) : right_operand_names_relay(tokens, at + 2);
      if (!relay) match(NameMatch::How::compares);
      continue;
    }
    if (at > 0 && is_word(tokens[at - 1], "case")) {
      match(NameMatch::How::cases);
      continue;
    }
    if (in_name_table(tokens, at, names)) match(NameMatch::How::lists);
  }
  return out;
}

namespace {

// Whether the word at `at` names an attribute: it stands in `__attribute__((...))` or follows
// `gnu::` in `[[...]]`.
bool names_attribute(const std::vector<Token>& tokens, std::size_t at) {
  // A scoped name is settled here: another prefix than these two gives false.
  if (at >= 2 && is(tokens[at - 1], "::")) {
    return is_word(tokens[at - 2], "gnu") || is_word(tokens[at - 2], "__gnu__");
  }
  const auto open = enclosing_open(tokens, at);
  // In `__attribute__((alias("x")))` the word's innermost opener is the second parenthesis, so the
  // one before it and then the keyword are checked. A variable called `alias` fails this.
  if (open == std::string_view::npos || open < 2 || !is(tokens[open - 1], "(")) return false;
  return is_word(tokens[open - 2], "__attribute__") || is_word(tokens[open - 2], "__attribute");
}

// Compares text only; the caller has already made sure that the token is a word.
bool is_any(const Token& token, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), token.text) != words.end();
}

}  // namespace

// Adds one line number per matching token, so a line may appear more than once.
std::vector<int> linker_names(const std::vector<Token>& tokens) {
  std::vector<int> out;
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    const Token& t = tokens[at];
    if (t.kind != Token::Kind::word) continue;
    // Matches both `extern "C" {` and a single declaration with that linkage.
    const bool c_block = t.text == "extern" && at + 1 < tokens.size() &&
                         tokens[at + 1].kind == Token::Kind::literal && tokens[at + 1].text == "C";
    const bool label = is_any(t, {"asm", "__asm", "__asm__"});
    const bool named = is_any(t, {"alias", "__alias__", "weakref", "__weakref__"}) &&
                       names_attribute(tokens, at);
    if (c_block || t.text == "__BEGIN_DECLS" || label || named) out.push_back(t.line);
  }
  return out;
}

std::string_view how_text(NameMatch::How how) {
  // There is no default case, so compilers that check switches over enums can warn when a value is
  // added.
  switch (how) {
    case NameMatch::How::compares: return "compares";
    case NameMatch::How::cases: return "cases";
    case NameMatch::How::lists: return "lists";
  }
  return "";
}

namespace {

// The CMake text without its comments.
std::string without_comments(std::string_view cmake) {
  std::string out;
  bool quoted = false;
  for (std::size_t at = 0; at < cmake.size(); ++at) {
    const char c = cmake[at];
    if (c == '"') quoted = !quoted;
    if (c == '#' && !quoted) {
      while (at < cmake.size() && cmake[at] != '\n') ++at;
      // Puts back the newline that the skip consumes, so the words on both sides of a comment stay
      // apart.
      out += '\n';
      continue;
    }
    out += c;
  }
  return out;
}

// The whitespace-separated arguments of each call of `command`.
std::vector<std::vector<std::string>> calls(std::string_view cmake, std::string_view command) {
  const std::string text = without_comments(cmake);
  std::vector<std::vector<std::string>> out;
  for (std::size_t at = text.find(command); at != std::string::npos; at = text.find(command, at + 1)) {
    // With the parenthesis test below, this rejects longer names on either side, such as
    // `my_kovra_library(`. A definition, `function(kovra_library name)`, fails because a word
    // follows the command.
    if (at > 0 && in_word(text[at - 1])) continue;
    std::size_t open = at + command.size();
    while (open < text.size() && is_space(text[open])) ++open;
    if (open >= text.size() || text[open] != '(') continue;
    // An unclosed call is read to the end of the text.
    const auto close = std::min(text.find(')', open), text.size());
    std::vector<std::string> words;
    std::string word;
    for (std::size_t inside = open + 1; inside <= close; ++inside) {
      if (inside == close || is_space(text[inside])) {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has no specified value, so it must be cleared before reuse.
        word.clear();
        continue;
      }
      word += text[inside];
    }
    out.push_back(std::move(words));
  }
  return out;
}

}  // namespace

std::vector<Library> libraries(std::string_view cmake) {
  std::vector<Library> out;
  for (const auto& words : calls(cmake, "kovra_library")) {
    if (words.empty()) continue;
    Library library;
    library.name = words.front();
    // The list that the following words go to; null means they are dropped, as after SOURCES and
    // EXCLUDE. `kovra_library(net DEPS base PRIVATE_DEPS util SOURCES a.cpp)` gives deps `base`,
    // private deps `util`, and no `a.cpp`. It points into `library`, so that may be moved only
    // after the loop.
    std::vector<std::string>* into = nullptr;
    for (std::size_t at = 1; at < words.size(); ++at) {
      const auto& word = words[at];
      if (word == "SOURCES") library.globbed = false;
      if (word == "SOURCES" || word == "EXCLUDE") {
        into = nullptr;
      } else if (word == "DEPS") {
        into = &library.deps;
      } else if (word == "PRIVATE_DEPS") {
        into = &library.private_deps;
      } else if (into != nullptr) {
        into->push_back(word);
      }
    }
    out.push_back(std::move(library));
  }
  return out;
}

// Returns the target of each call, not the libraries linked to it; a target with two calls appears
// twice.
std::vector<std::string> linked_outside_deps(std::string_view cmake) {
  std::vector<std::string> out;
  for (const auto& words : calls(cmake, "target_link_libraries")) {
    if (!words.empty()) out.push_back(words.front());
  }
  return out;
}

}  // namespace kovra::test::layers

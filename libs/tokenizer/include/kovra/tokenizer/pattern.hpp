#pragma once
// The pre-tokenisation pattern: js-tiktoken's JavaScript regular expression, compiled for PCRE2
// (UTF, Unicode properties, JIT) with JavaScript's meaning of \s kept, so that pieces split
// exactly where the package splits them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::tokenizer {

// PCRE2 source of a JavaScript pattern: \s and \S become JavaScript's white-space set
// (ECMAScript WhiteSpace and LineTerminator: U+FEFF included, U+0085 not), inside and outside
// character classes. Fails on \S inside a class, which the encodings do not use.
Result<std::string> pattern_from_javascript(std::string_view source);

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

class Pattern {
 public:
  static Result<Pattern> compile(std::string_view javascript_source);
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // The first match in text[from, end), the text past `end` unseen (a look-ahead stops there);
  // false when there is none. Invalid UTF-8 never matches.
  bool next(std::string_view text, std::size_t from, std::size_t end, Span& match) const;

 private:
  struct Code;
  explicit Pattern(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

}  // namespace kovra::tokenizer

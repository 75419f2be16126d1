// PCRE2 stands in for the JavaScript engine js-tiktoken splits text with. Both are backtracking
// engines with leftmost-first alternation; what differs is \s, which PCRE2 with UCP takes from
// Unicode's White_Space (U+0085 in, U+FEFF out) and JavaScript from its own list.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "kovra/tokenizer/pattern.hpp"

#include <pcre2.h>

namespace kovra::tokenizer {
namespace {

// ECMAScript WhiteSpace and LineTerminator, as class members.
constexpr std::string_view js_space =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}";

struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

// One pair of offsets is all a caller reads; the same match data serves every pattern.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create(1, nullptr));
  return data.get();
}

}  // namespace

Result<std::string> pattern_from_javascript(std::string_view source) {
  std::string out;
  out.reserve(source.size() + 256);
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\') {
      if (i + 1 == source.size()) return Error::coded("tokenizer_pattern", "pattern ends inside an escape");
      const char e = source[++i];
      if (e == 's') {
        if (in_class) {
          out += js_space;
        } else {
          out += '[';
          out += js_space;
          out += ']';
        }
      } else if (e == 'S') {
        if (in_class) return Error::coded("tokenizer_pattern", "\\S inside a character class is not supported");
        out += "[^";
        out += js_space;
        out += ']';
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
    } else if (c == ']' && in_class) {
      in_class = false;
    }
    out += c;
  }
  if (in_class) return Error::coded("tokenizer_pattern", "pattern ends inside a character class");
  return out;
}

struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Pattern::Pattern(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::compile(std::string_view javascript_source) {
  auto source = pattern_from_javascript(javascript_source);
  if (!source) return std::move(source).error();
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_unique<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source->data()), source->size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                             nullptr);
  if (code->code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    return Error::coded("tokenizer_pattern",
                        std::string(reinterpret_cast<const char*>(text)) + " at offset " + std::to_string(offset));
  }
  // Without JIT (an unsupported machine) the interpreter gives the same matches, slower.
  (void)pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  return Pattern(std::move(code));
}

bool Pattern::next(std::string_view text, std::size_t from, std::size_t end, Span& match) const {
  pcre2_match_data* data = thread_match_data();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(code_->code, subject, end, from, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code_->code, subject, end, from, PCRE2_NO_JIT, data, nullptr);
  }
  if (rc < 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  match = Span{ovector[0], ovector[1]};
  return true;
}

}  // namespace kovra::tokenizer

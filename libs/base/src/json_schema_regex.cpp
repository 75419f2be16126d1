// Compiled expressions for `pattern` and `patternProperties`, with a process-wide cache.

#include "json_schema_regex.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "json_schema_pattern_syntax.hpp"

namespace kovra::json_schema::detail {

namespace {

struct MatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(data); }
};

// Patterns are compiled once per process: the same few patterns (UUIDs, hashes) recur across
// schemas, and tool schemas are compiled on every call. The cache stops growing at a bound so
// that schemas from outside cannot fill memory.
class RegexCache {
 public:
  std::shared_ptr<pcre2_code> find(std::string_view pattern) {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(pattern);
    return it == codes_.end() ? nullptr : it->second;
  }
  void store(std::string_view pattern, std::shared_ptr<pcre2_code> code) {
    std::lock_guard lock(mutex_);
    if (codes_.size() < kMaxEntries) codes_.emplace(std::string(pattern), std::move(code));
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<pcre2_code>, std::less<>> codes_;
};

RegexCache& regex_cache() {
  static RegexCache* cache = new RegexCache();  // never destroyed: used until the process ends
  return *cache;
}

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  Regex regex;
  regex.code_ = regex_cache().find(pattern);
  if (regex.code_ != nullptr) return regex;
  const std::string syntax = to_pcre2_syntax(pattern);
  int code = 0;
  PCRE2_SIZE offset = 0;
  // ECMA-262 escapes: \uhhhh and \u{h...}; "$" matches only at the very end, as in ECMA-262
  // without the multiline flag (PCRE2 would also accept a final line feed).
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(syntax.data()), syntax.size(),
                                       PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX, &code,
                                       &offset, context);
  pcre2_compile_context_free(context);
  if (compiled == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return Error::coded("invalid_schema", std::string(reinterpret_cast<const char*>(buffer)) +
                                          " at offset " + std::to_string(offset));
  }
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  regex.code_ = std::shared_ptr<pcre2_code>(compiled, pcre2_code_free);
  regex_cache().store(pattern, regex.code_);
  return regex;
}

bool Regex::search(std::string_view subject) const {
  thread_local MatchData match;
  // PCRE2 checks that the subject is UTF-8 before every match; ASCII needs no such check.
  const std::uint32_t options = is_ascii(subject) ? PCRE2_NO_UTF_CHECK : 0;
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       options, match.data, nullptr);
  // rc 0: matched, the one-pair vector was too small for the groups. Errors (match limits on a
  // pathological pattern, a subject that is not UTF-8) count as no match.
  return rc >= 0;
}

}  // namespace kovra::json_schema::detail

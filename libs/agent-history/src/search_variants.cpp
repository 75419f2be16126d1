// The variants of one query text: the words the word index is asked for, the pieces the
// substring index is asked for, and whether short or wordless queries need the plain scan.

#include <unicode/uchar.h>

#include "kovra/agent_history/search_request.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_history::engine {
namespace {

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// The pieces of `text` between runs of characters for which `separator` holds.
template <class Separator>
std::vector<std::string_view> pieces(std::string_view text, Separator separator) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = unicode::next(text, i);
    if (!separator(c)) continue;
    if (at > begin) out.push_back(text.substr(begin, at - begin));
    begin = i;
  }
  if (text.size() > begin) out.push_back(text.substr(begin));
  return out;
}

}  // namespace

std::vector<std::string> term_variants(std::string_view query) {
  std::vector<std::string> out;
  for (const auto piece : pieces(query, [](char32_t c) { return !is_word_char(c); })) out.push_back(fold(piece));
  return out;
}

Variants variants(const Request& request, std::string_view query) {
  Variants out;
  out.terms = term_variants(query);
  const bool short_query = unicode::count_scalars(query) < kTrigramChars;
  if (request.mode == kModeTerms) {
    for (const auto piece : pieces(query, unicode::is_white_space)) {
      if (unicode::count_scalars(piece) >= kTrigramChars) out.trigrams.emplace_back(piece);
    }
  } else if (!short_query) {
    out.trigrams.emplace_back(query);
  }
  out.scan = short_query || out.terms.empty();
  return out;
}

}  // namespace kovra::agent_history::engine

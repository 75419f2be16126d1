// UTF-16 conversion and grapheme clusters.

#include "kovra/base/utf16.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "kovra/base/unicode.hpp"

namespace kovra::unicode {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a four-byte sequence yields two units, and an ill-formed byte yields
  // one, U+FFFD.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = next(utf8, i);
    if (c > 0xFFFF) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200, give
      // 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    const bool high = c >= 0xD800 && c < 0xDC00;
    const bool low = c >= 0xDC00 && c < 0xE000;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (high || low) {
      // A surrogate without its partner has no UTF-8 form and append would drop it, so it becomes
      // U+FFFD.
      c = 0xFFFD;
    }
    append(out, c);
  }
  return out;
}

Result<std::vector<std::u16string>> grapheme_clusters(std::u16string_view units) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return Error::coded("unicode_unavailable", "Grapheme cluster rules are unavailable");
  // This constructor aliases the caller's units instead of copying them, so they must stay valid
  // while the iterator runs.
  const icu::UnicodeString text(false, units.data(), static_cast<int32_t>(units.size()));
  it->setText(text);
  std::vector<std::u16string> out;
  // Boundaries are offsets in UTF-16 units, so they index the input directly: an e followed by
  // U+0301 comes out as one cluster of two units. Empty input ends at once with no clusters.
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.emplace_back(units.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return out;
}

}  // namespace kovra::unicode

#include "kovra/base/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "kovra/base/utf8_check.hpp"

namespace kovra::unicode {

namespace {

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Decodes the code point at byte `i` (negative when the bytes there are ill-formed) and sets `length`
// to the bytes it takes. ICU counts in 32-bit offsets, so it only ever sees a window of four bytes.
UChar32 decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto window = static_cast<int32_t>(std::min<std::size_t>(4, text.size() - i));
  int32_t at = 0;
  UChar32 c;
  U8_NEXT(bytes(text) + i, at, window, c);
  length = c < 0 ? 1 : static_cast<std::size_t>(at);
  return c;
}

// Decodes the code point that ends at byte `end` (negative when ill-formed) and sets `start` to
// where it begins.
UChar32 decode_before(std::string_view text, std::size_t end, std::size_t& start) {
  const std::size_t from = end >= 4 ? end - 4 : 0;
  auto at = static_cast<int32_t>(end - from);
  UChar32 c;
  U8_PREV(bytes(text) + from, 0, at, c);
  start = from + static_cast<std::size_t>(at);
  return c;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }
bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }
bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)) != 0; }

char32_t next(std::string_view text, std::size_t& i) {
  std::size_t length = 0;
  const UChar32 c = decode_at(text, i, length);
  i += length;
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  Utf8Check check;
  return check.feed(text) && check.finish();
}

void append(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
  if (error) return;
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

std::string_view trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const UChar32 c = decode_at(text, begin, length);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin += length;
  }
  return text.substr(begin);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = 0;
    const UChar32 c = decode_before(text, end, start);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) next(text, i);
  return count;
}

// A sequence spans at most four bytes, so a scalar that starts four or more bytes before the end
// of what arrived decodes as it would in the whole text. Only the few bytes left over from the
// last piece are copied: a piece is often a whole long string.
void ScalarCount::feed(std::string_view piece) {
  constexpr std::size_t kLongest = 4;
  if (!rest_.empty()) {
    const std::size_t carried = rest_.size();
    rest_.append(piece.substr(0, kLongest - 1));
    std::size_t i = 0;
    while (i < carried && rest_.size() - i >= kLongest) {
      next(rest_, i);
      ++count_;
    }
    // Still inside the carried bytes: the piece was too short to finish them, and is kept whole.
    if (i < carried) {
      rest_.erase(0, i);
      return;
    }
    piece.remove_prefix(i - carried);
    rest_.clear();
  }
  std::size_t i = 0;
  while (piece.size() - i >= kLongest) {
    next(piece, i);
    ++count_;
  }
  rest_.assign(piece.substr(i));
}

std::size_t ScalarCount::finish() const { return count_ + count_scalars(rest_); }

std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) next(text, i);
  return i;
}

// ---------------------------------------------------------------------------------------------
// Mappings. ICU holds at most 2^31 - 1 UTF-16 units, so a text is mapped in pieces of bounded size,
// cut before a code point the mapping never looks across; ill-formed bytes are copied unchanged
// between the pieces.

namespace {

icu::UnicodeString from_utf8(std::string_view piece) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
}

// Case mapping in the root locale looks across neighbours only for the final sigma, through cased
// and case-ignorable characters.
bool case_context_ends_before(UChar32 c) {
  return !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
}

// The end of the piece that starts at `begin`: at most `piece_bytes` long unless one code point is
// longer, ending before an ill-formed byte, and otherwise at the last place `cut_before` allows.
template <class CutBefore>
std::size_t piece_end(std::string_view text, std::size_t begin, std::size_t piece_bytes, CutBefore cut_before) {
  std::size_t last_cut = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    std::size_t length = 0;
    const UChar32 c = decode_at(text, i, length);
    if (c < 0) return i;
    if (i != begin && i + length - begin > piece_bytes) return last_cut != begin ? last_cut : i;
    if (i != begin && cut_before(c)) last_cut = i;
    i += length;
  }
  return i;
}

template <class CutBefore, class MapPiece>
Result<std::string> map_text(std::string_view text, std::size_t piece_bytes, CutBefore cut_before,
                             MapPiece map_piece) {
  std::string out;
  out.reserve(text.size());
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = piece_end(text, begin, piece_bytes, cut_before);
    if (end == begin) {  // an ill-formed byte
      out.push_back(text[begin++]);
      continue;
    }
    icu::UnicodeString piece = from_utf8(text.substr(begin, end - begin));
    KOVRA_TRY_VOID(map_piece(piece));
    if (piece.isBogus()) throw std::bad_alloc();
    piece.toUTF8String(out);
    begin = end;
  }
  return out;
}

Result<std::string> lower_text(std::string_view text, std::size_t piece_bytes) {
  return map_text(text, piece_bytes, case_context_ends_before, [](icu::UnicodeString& s) -> Result<void> {
    s.toLower(icu::Locale::getRoot());
    return ok();
  });
}

Result<std::string> upper_text(std::string_view text, std::size_t piece_bytes) {
  return map_text(text, piece_bytes, case_context_ends_before, [](icu::UnicodeString& s) -> Result<void> {
    s.toUpper(icu::Locale::getRoot());
    return ok();
  });
}

Error normalization_failed(UErrorCode status) {
  return Error::coded("unicode_normalization_failed",
                      std::string("Unicode normalization failed: ") + u_errorName(status));
}

Result<std::string> nfc_text(std::string_view text, std::size_t piece_bytes) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || norm == nullptr) return normalization_failed(status);
  return map_text(
      text, piece_bytes, [norm](UChar32 c) { return norm->hasBoundaryBefore(c) != 0; },
      [norm](icu::UnicodeString& s) -> Result<void> {
        UErrorCode piece_status = U_ZERO_ERROR;
        s = norm->normalize(s, piece_status);
        if (U_FAILURE(piece_status)) return normalization_failed(piece_status);
        return ok();
      });
}

// Mapping never grows a text beyond 1.5 UTF-16 units per UTF-8 byte, so pieces of this size stay
// well inside ICU's limit.
constexpr std::size_t kPieceBytes = std::size_t{1} << 28;

}  // namespace

std::string to_lower(std::string_view text) { return std::move(lower_text(text, kPieceBytes)).value(); }

std::string to_upper(std::string_view text) { return std::move(upper_text(text, kPieceBytes)).value(); }

Result<std::string> nfc(std::string_view text) { return nfc_text(text, kPieceBytes); }

namespace detail {

Result<std::string> map_in_pieces(std::string_view text, Mapping mapping, std::size_t piece_bytes) {
  switch (mapping) {
    case Mapping::lower: return lower_text(text, piece_bytes);
    case Mapping::upper: return upper_text(text, piece_bytes);
    case Mapping::nfc: return nfc_text(text, piece_bytes);
  }
  return Error::coded("unicode_mapping_unknown", "Unknown Unicode mapping.");
}

}  // namespace detail

}  // namespace kovra::unicode

// Skill names: normalized so that look-alike spellings name the same skill.

#include "skill_name.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kovra/agent_skills/package.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_skills {

// Normalizes text to NFKC through ICU and, on top of that, applies the rule for skill names. The
// name rule trims and normalizes first and then tests only the result, so the returned text is the
// one that was checked.
Result<std::string> nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return Error::coded("unicode", u_errorName(status));
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = normalizer->normalize(source, status);
  if (U_FAILURE(status)) return Error::coded("unicode", u_errorName(status));
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

namespace {

bool allowed(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return c == U'-' || u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

Result<std::string> normalized_name(std::string_view raw) {
  // Front matter texts are at most 64 KiB, well inside ICU's 32-bit lengths.
  KOVRA_TRY(std::string name, nfkc(unicode::trim(raw)));
  const Error refused = Error::coded(kInvalidName);
  if (name.empty() || unicode::count_scalars(name) > kMaxNameChars) return refused;
  if (name.front() == '-' || name.back() == '-' || name.find("--") != std::string::npos) return refused;
  // Upper case is refused, not folded: "PDF" fails, while full-width lower-case letters have
  // already become "pdf" and pass.
  if (unicode::to_lower(name) != name) return refused;
  for (std::size_t i = 0; i < name.size();) {
    // next moves i past one whole character. Testing after normalization matters: "½" has become
    // "1⁄2" by now and is refused for its fraction slash.
    if (!allowed(unicode::next(name, i))) return refused;
  }
  return name;
}

}  // namespace kovra::agent_skills

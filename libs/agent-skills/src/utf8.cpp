// UTF-8 well-formedness, by ICU's decoder (which refuses overlong forms and surrogates).

#include "utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include <unicode/utf8.h>

namespace kovra::agent_skills {

Result<void> check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // ICU counts in 32-bit offsets, so it sees a window of at most four bytes at a time.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - i));
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + i, at, window, c);
    if (c < 0) return Error("utf8", "invalid utf-8 sequence at byte " + std::to_string(i));
    i += static_cast<std::size_t>(at);
  }
  return ok();
}

}  // namespace kovra::agent_skills

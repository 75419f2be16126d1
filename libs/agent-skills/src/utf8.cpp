// The UTF-8 check of package texts.

#include "utf8.hpp"

#include <string>

#include "kovra/base/utf8_check.hpp"

namespace kovra::agent_skills {

Result<void> check_utf8(std::string_view text) {
  const unicode::Utf8Scan scan = unicode::scan_utf8(text);
  if (scan.valid) return ok();
  return Error::coded("utf8", "invalid utf-8 sequence at byte " + std::to_string(scan.valid_up_to));
}

}  // namespace kovra::agent_skills

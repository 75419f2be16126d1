#include "kovra/agent_types/fingerprint.hpp"

#include "kovra/base/canonical_json.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_types::fingerprint {

kovra::Result<std::string> digest(const json::Value& value) {
  std::string text;
  text.reserve(128);
  KOVRA_TRY_VOID(json::write_canonical(text, value));
  return sha256_hex(text);
}

}  // namespace kovra::agent_types::fingerprint

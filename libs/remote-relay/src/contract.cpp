// The contract document and the checks of relay values against its types.

#include "kovra/remote_relay/contract.hpp"

namespace kovra::remote_relay {

std::string_view contract_text() { return {}; }

const json::Value& contract() {
  static const json::Value empty;
  return empty;
}

Result<void> validate_contract(std::string_view, const json::Value&) {
  // The document has not landed yet: nothing from the relay is taken meanwhile.
  return Error::coded(kProtocolUnsupported);
}

bool is_remote_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

Result<std::string> parse_remote_id(const json::Value& value) {
  if (!value.is_string() || !is_remote_id(value.get_string())) return Error::coded(kIdentifierInvalid);
  return std::string(value.get_string());
}

}  // namespace kovra::remote_relay

// The contract document and the checks of relay values against its types.

#include "kovra/remote_relay/contract.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <kovra/embedded/kovra_remote_relay.hpp>

#include "kovra/base/json_schema.hpp"

namespace kovra::remote_relay {
namespace {

// Compiled types, kept for the life of the process; a name the document lacks is never kept.
class ValidatorCache {
 public:
  // The lock is held through compilation, so threads asking for the same new type compile it once,
  // while requests for other types wait. The shared pointer lets the caller validate after the
  // lock is released.
  Result<std::shared_ptr<const json_schema::Schema>> get(std::string_view type) {
    std::lock_guard lock(mutex_);
    if (const auto found = compiled_.find(type); found != compiled_.end()) return found->second;
    // A copy, because the parsed document is shared and constant. The added root reference selects
    // one type: for "Example" it reads "#/$defs/Example". The definitions stay in the copy, so
    // references between types still resolve.
    json::Value document = contract();
    document.as_object()["$ref"] = "#/$defs/" + std::string(type);
    auto schema = json_schema::Schema::compile(document);
    if (!schema) return std::move(schema).error();
    auto shared = std::make_shared<const json_schema::Schema>(std::move(schema).value());
    compiled_.emplace(std::string(type), shared);
    return shared;
  }

 private:
  std::mutex mutex_;
  // The transparent comparator lets `find` take a string_view without building a string.
  std::map<std::string, std::shared_ptr<const json_schema::Schema>, std::less<>> compiled_;
};

ValidatorCache& validators() {
  static ValidatorCache cache;
  return cache;
}

}  // namespace

std::string_view contract_text() { return embedded::kovra_remote_relay::remote_contract_json; }

const json::Value& contract() {
  // Initialised on first call, which the language makes safe across threads; the returned
  // reference stays valid until static objects are destroyed.
  static const json::Value document = json::parse_embedded(contract_text(), "Remote contract");
  return document;
}

Result<void> validate_contract(std::string_view type, const json::Value& value) {
  auto schema = validators().get(type);
  // An unknown type name passes on the compiler's own error, which keeps it distinct from a
  // refused value.
  if (!schema) return std::move(schema).error();
  if (!(*schema)->is_valid(value)) return Error::coded(kProtocolUnsupported);
  return {};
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
  // The type test must come first: it keeps `get_string` from running on a value that is not a
  // string.
  if (!value.is_string() || !is_remote_id(value.get_string())) return Error::coded(kIdentifierInvalid);
  return std::string(value.get_string());
}

}  // namespace kovra::remote_relay

// Reading studio.json and integrity.json.

#include "kovra/studio_package/parsing.hpp"

#include <string>

#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_limits.hpp"

namespace kovra::studio_package {
namespace {

// However broken a file, the message names no more than this many faults.
constexpr std::size_t kMaxSchemaErrors = 5;

// `file` is used only to name the document in the refusal; the parser's own error goes along as
// the cause.
Result<json::Value> parse_json(std::string_view text, std::string_view file) {
  auto value = json::parse(text);
  if (!value) return refused(std::string(file) + " không phải JSON hợp lệ.", value.error());
  return std::move(value).value();
}

// Only a non-negative integer names a contract; any other shape is the schema's to refuse.
Result<void> check_contract_number(const json::Value& value) {
  // This runs before the schema check, so a Studio made for another contract is told which number
  // it needs instead of getting a list of schema faults.
  if (!value.is_object()) return ok();
  const auto number = json::non_negative(value.get_object().if_contains("contract"));
  if (!number || *number == studio_contract::kContractVersion) return ok();
  return refused("Studio cần hợp đồng " + std::to_string(*number) + "; Kovra Desktop này hỗ trợ hợp đồng " +
                 std::to_string(studio_contract::kContractVersion) + ".");
}

}  // namespace

Result<void> validate_contract(const json::Value& value, studio_contract::ContractRoot root,
                               std::string_view file) {
  // The validator is given the same cap as the loop below, so the joined message stays short
  // however many faults the document has.
  const auto errors = studio_contract::contract_validator(root).validate(value, kMaxSchemaErrors);
  if (errors.empty()) return ok();
  std::string joined;
  for (std::size_t i = 0; i < errors.size() && i < kMaxSchemaErrors; ++i) {
    if (i > 0) joined += "; ";
    // A fault without a location is shown by its message alone, with no leading ": ".
    if (!errors[i].instance_location.empty()) joined += errors[i].instance_location + ": ";
    joined += errors[i].message;
  }
  return refused(std::string(file) + " không đúng hợp đồng Studio " +
                 std::to_string(studio_contract::kContractVersion) + ": " + joined);
}

Result<studio_contract::StudioManifest> parse_manifest(std::string_view text) {
  // Size is tested before parsing, so an oversized text never reaches the JSON parser. pack_folder
  // reads at most one byte more than the limit, which is enough for a longer file to be refused
  // here.
  if (text.size() > kManifestLimit) {
    return refused(std::string(kManifestName) + " vượt quá " + std::to_string(kManifestLimit / 1024) + " KB.");
  }
  KOVRA_TRY(auto value, parse_json(text, kManifestName));
  KOVRA_TRY_VOID(check_contract_number(value));
  KOVRA_TRY_VOID(validate_contract(value, studio_contract::ContractRoot::manifest, kManifestName));
  // The typed manifest is built only from a value that has passed the contract number and the
  // schema.
  return studio_contract::StudioManifest::from_value(value);
}

// Unlike a manifest, the record has no separate contract number check. Whether its digests match
// the files is not judged here; extract compares them.
Result<studio_contract::StudioIntegrity> parse_integrity(std::string_view text) {
  if (text.size() > kIntegrityLimit) return refused(std::string(kIntegrityName) + " quá lớn.");
  KOVRA_TRY(auto value, parse_json(text, kIntegrityName));
  KOVRA_TRY_VOID(validate_contract(value, studio_contract::ContractRoot::integrity, kIntegrityName));
  return studio_contract::StudioIntegrity::from_value(value);
}

}  // namespace kovra::studio_package

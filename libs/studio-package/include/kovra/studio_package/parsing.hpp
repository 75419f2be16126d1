#pragma once
// The two JSON files at the root of a package, from bytes to records: a size limit, the JSON
// reader, (for the manifest) the contract number, the contract schema, then the typed read.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/contract_schema.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_package {

// `studio.json` bytes (not necessarily UTF-8) to the manifest.
Result<studio_contract::StudioManifest> parse_manifest(std::string_view text);

// `integrity.json` bytes to the integrity record.
Result<studio_contract::StudioIntegrity> parse_integrity(std::string_view text);

// Checks `value` against the contract schema rooted at `root`; `file` names the document in the
// message, which holds at most five of the schema's errors.
Result<void> validate_contract(const json::Value& value, studio_contract::ContractRoot root,
                               std::string_view file);

}  // namespace kovra::studio_package

#pragma once
// The Studio contract as one JSON Schema document (draft 2020-12) covering `studio.json` and
// `integrity.json`, assembled from the records' definitions, and its compiled validators.

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::studio_contract {

enum class ContractRoot : std::uint8_t { manifest, integrity };

// The whole document: root `$ref` "#/$defs/StudioManifest", the 19 definitions, no integer format.
json::Value contract_schema_document();

// The document rooted at the record's definition, compiled once per process. The document is fixed,
// so a failure to compile is a defect of the program: it stops with "the generated studio contract
// is a valid schema".
const json_schema::Schema& contract_validator(ContractRoot root);

}  // namespace kovra::studio_contract

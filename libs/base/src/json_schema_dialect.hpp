#pragma once
// Which draft and vocabularies give a schema resource its meaning.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json_schema::detail {

enum class Draft : std::uint8_t { draft4, draft6, draft7, draft2019, draft2020 };

inline bool older_than_2019(Draft d) { return d == Draft::draft4 || d == Draft::draft6 || d == Draft::draft7; }
inline bool older_than_2020(Draft d) { return d != Draft::draft2020; }

// The vocabularies of draft 2020-12 (and 2019-09), as bits.
enum Vocabulary : std::uint8_t {
  kCore = 1,
  kApplicator = 2,
  kUnevaluated = 4,
  kValidation = 8,
  kMetaData = 16,
  kFormat = 32,
  kContent = 64,
  kAllVocabularies = 127,
};

struct Dialect {
  Draft draft = Draft::draft2020;
  std::uint8_t vocabularies = kAllVocabularies;
};

// The draft a `$schema` URI names when it is one of the published meta-schemas.
std::optional<Draft> published_draft(std::string_view schema_uri);

// The vocabularies a meta-schema's `$vocabulary` member lists. A vocabulary this validator does
// not know is skipped when optional (false) and refused when required (true).
Result<std::uint8_t> listed_vocabularies(const json::Value& vocabulary);

}  // namespace kovra::json_schema::detail

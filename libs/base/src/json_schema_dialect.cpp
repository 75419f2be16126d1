// Drafts by their meta-schema URI, vocabularies by their `$vocabulary` listing.

#include "json_schema_dialect.hpp"

#include <array>
#include <string>
#include <utility>

namespace kovra::json_schema::detail {

// Turns the URIs found in a schema into the two halves of a Dialect: a draft and a set of
// vocabulary bits. The draft is found by substring, so "http" or "https" in front and a trailing
// "#" make no difference, and a URI with none of the five substrings gives nullopt, which leaves
// the fallback to the caller. The bits come from comparing the member names of a `$vocabulary`
// object, in full, with one table; applies() later tests each keyword's own bit against them.
std::optional<Draft> published_draft(std::string_view uri) {
  if (uri.find("json-schema.org/draft-04/") != std::string_view::npos) return Draft::draft4;
  if (uri.find("json-schema.org/draft-06/") != std::string_view::npos) return Draft::draft6;
  if (uri.find("json-schema.org/draft-07/") != std::string_view::npos) return Draft::draft7;
  if (uri.find("json-schema.org/draft/2019-09/") != std::string_view::npos) return Draft::draft2019;
  if (uri.find("json-schema.org/draft/2020-12/") != std::string_view::npos) return Draft::draft2020;
  return std::nullopt;
}

namespace {

// The 2019-09 applicator row sets two bits, 2 | 4 = 6, because that draft keeps the unevaluated
// keywords in its applicator vocabulary. The array size is written out: a new row needs a larger
// number, while a number too large would add rows with an empty URI.
constexpr std::array<std::pair<std::string_view, Vocabulary>, 14> kVocabularies = {{
    {"https://json-schema.org/draft/2020-12/vocab/core", kCore},
    {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicator},
    {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluated},
    {"https://json-schema.org/draft/2020-12/vocab/validation", kValidation},
    {"https://json-schema.org/draft/2020-12/vocab/meta-data", kMetaData},
    {"https://json-schema.org/draft/2020-12/vocab/format-annotation", kFormat},
    {"https://json-schema.org/draft/2020-12/vocab/content", kContent},
    {"https://json-schema.org/draft/2019-09/vocab/core", kCore},
    {"https://json-schema.org/draft/2019-09/vocab/applicator", static_cast<Vocabulary>(kApplicator | kUnevaluated)},
    {"https://json-schema.org/draft/2019-09/vocab/validation", kValidation},
    {"https://json-schema.org/draft/2019-09/vocab/meta-data", kMetaData},
    {"https://json-schema.org/draft/2019-09/vocab/format", kFormat},
    {"https://json-schema.org/draft/2019-09/vocab/content", kContent},
    // Formats are not asserted; as an annotation the vocabulary changes nothing here.
    {"https://json-schema.org/draft/2020-12/vocab/format-assertion", kFormat},
}};

}  // namespace

Result<std::uint8_t> listed_vocabularies(const json::Value& vocabulary) {
  const auto* listing = vocabulary.if_object();
  if (listing == nullptr) return Error::coded("invalid_schema", "$vocabulary must be an object");
  // Core is on even when the listing leaves it out, so `$ref` stays in force. A listing of core
  // and validation gives 1 | 8 = 9.
  std::uint8_t bits = kCore;
  for (const auto& member : *listing) {
    bool known = false;
    for (const auto& [uri, bit] : kVocabularies) {
      if (member.key() != uri) continue;
      // The member's value is not looked at here: a known vocabulary counts as on whether it is
      // listed with true or false.
      bits |= bit;
      known = true;
    }
    if (!known && member.value().is_bool() && member.value().get_bool()) {
      return Error::coded("invalid_schema",
                          "the required vocabulary \"" + std::string(member.key()) + "\" is not supported");
    }
  }
  return bits;
}

}  // namespace kovra::json_schema::detail

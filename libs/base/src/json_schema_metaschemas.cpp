// The published meta-schemas by their URIs: those of draft 2020-12, and draft 7's, which the
// schemas of many tool servers still name. Each data file is an object of documents by URI.

#include "json_schema_metaschemas.hpp"

#include "kovra/embedded/kovra_base.hpp"

namespace kovra::json_schema::detail {

std::shared_ptr<const json::Value> published_metaschema(std::string_view uri) {
  static const auto* const documents = [] {
    auto* by_uri = new json::Object();
    json::Value all = json::parse_embedded(kovra::embedded::kovra_base::json_schema_metaschemas_2020_12_json,
                                           "JSON Schema meta-schemas");
    *by_uri = std::move(all.as_object());
    json::Value draft7 = json::parse_embedded(kovra::embedded::kovra_base::json_schema_metaschemas_draft_07_json,
                                              "JSON Schema draft 7 meta-schema");
    for (auto& entry : draft7.as_object()) by_uri->emplace(entry.key(), std::move(entry.value()));
    return by_uri;
  }();
  const json::Value* document = documents->if_contains(uri);
  // The documents live as long as the process: the shared pointer owns nothing.
  return document == nullptr ? nullptr
                             : std::shared_ptr<const json::Value>(std::shared_ptr<const json::Value>(), document);
}

}  // namespace kovra::json_schema::detail

#pragma once
// Schema resources and reference resolution: base URIs through nested `$id`s, anchors, JSON
// Pointer fragments, and the documents a reference names outside the one being compiled.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_schema_dialect.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json_schema::detail {

// Where a schema stands.
struct SchemaPlace {
  std::string base;       // absolute URI of its resource, without fragment
  std::string location;   // a JSON Pointer in the root document; "uri#pointer" in other documents
  Dialect dialect;
  const json::Value* resource = nullptr;  // the root of its schema resource
};

struct RefTarget {
  const json::Value* value = nullptr;
  SchemaPlace place;
};

// The absolute form of `reference` against the absolute `base`; nullopt when either does not
// parse as a URI.
std::optional<std::string> resolve_uri(std::string_view base, std::string_view reference);

class ResourceIndex {
 public:
  ResourceIndex(const json::Value& root, const DocumentResolver& resolver);

  // Indexes the root document; fails when a `$schema` names a vocabulary that cannot be honoured.
  Result<void> index_root();

  // The place the index gave a schema, or nullptr for a value no keyword reaches as a schema.
  const SchemaPlace* place_of(const json::Value* schema) const;

  // The schema a `$ref` or `$dynamicRef` names, read from a schema standing at `from`. Failures
  // carry the reason without the location.
  Result<RefTarget> resolve(std::string_view reference, const SchemaPlace& from);

  // The `$dynamicAnchor`s declared in a resource, by name.
  const std::vector<std::pair<std::string, const json::Value*>>& dynamic_anchors(const json::Value* resource) const;

  // Documents loaded for references, kept alive by the compiled schema.
  std::vector<std::shared_ptr<const json::Value>> take_documents() { return std::move(documents_); }

 private:
  Result<void> scan(const json::Value& v, SchemaPlace place, bool document_root);
  Result<void> scan_member(const json::Value& v, std::string_view name, const SchemaPlace& place);
  Result<Dialect> dialect_named(std::string_view schema_uri, const Dialect& inherited);
  Result<const json::Value*> load(const std::string& uri, const Dialect& inherited);

  const json::Value& root_;
  const DocumentResolver& resolver_;
  std::vector<std::shared_ptr<const json::Value>> documents_;
  std::unordered_map<const json::Value*, SchemaPlace> places_;
  std::unordered_map<std::string, const json::Value*> resources_;  // by absolute URI
  std::unordered_map<std::string, const json::Value*> anchors_;    // by "uri#name"
  std::unordered_map<const json::Value*, std::vector<std::pair<std::string, const json::Value*>>> dynamic_;
  std::unordered_map<std::string, bool> tried_;  // URIs already asked of the resolver
};

}  // namespace kovra::json_schema::detail

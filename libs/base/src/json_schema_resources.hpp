#pragma once
// Schema resources and reference resolution: base URIs through nested `$id`s, anchors, JSON
// Pointer fragments, and the documents a reference names outside the one being compiled.

#include <cstdint>
#include <memory>
#include <optional>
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

// What a schema's resource gives it: the base URI of its references and its dialect. Every
// schema of a resource shares its root's place, so places are small and copied freely.
struct SchemaPlace {
  std::uint32_t base = 0;  // ResourceIndex::base_uri
  Dialect dialect;
  const json::Value* resource = nullptr;  // the root of its schema resource
};

struct RefTarget {
  const json::Value* value = nullptr;
  SchemaPlace place;
  std::string location;  // a JSON Pointer in the root document; "uri#pointer" in other documents
};

// A schema the index found by name: an anchor's or a dynamic anchor's.
struct NamedSchema {
  const json::Value* value = nullptr;
  SchemaPlace place;
  std::string location;
};

// The absolute form of `reference` against the absolute `base`; nullopt when either does not
// parse as a URI.
std::optional<std::string> resolve_uri(std::string_view base, std::string_view reference);

class ResourceIndex {
 public:
  ResourceIndex(const json::Value& root, const DocumentResolver& resolver);

  // Indexes the root document; fails when a `$schema` names a vocabulary that cannot be honoured.
  Result<void> index_root();

  // The place of a resource's root schema, or nullptr for any other value.
  const SchemaPlace* resource_place(const json::Value* schema) const;

  const std::string& base_uri(std::uint32_t base) const { return bases_[base]; }

  // The schema a `$ref` or `$dynamicRef` names, read from a schema standing at `from`. Failures
  // carry the reason without the location.
  Result<RefTarget> resolve(std::string_view reference, const SchemaPlace& from);

  // The `$dynamicAnchor`s declared in a resource, by name.
  const std::vector<std::pair<std::string, NamedSchema>>& dynamic_anchors(const json::Value* resource) const;

  // Documents loaded for references, kept alive by the compiled schema.
  std::vector<std::shared_ptr<const json::Value>> take_documents() { return std::move(documents_); }

 private:
  Result<void> scan(const json::Value& v, SchemaPlace place, bool document_root);
  Result<void> scan_member(const json::Value& v, std::string_view name, const SchemaPlace& place);
  Result<Dialect> dialect_named(std::string_view schema_uri, const Dialect& inherited);
  Result<const json::Value*> load(const std::string& uri, const Dialect& inherited);
  std::uint32_t intern_base(std::string uri);

  const json::Value& root_;
  const DocumentResolver& resolver_;
  std::vector<std::shared_ptr<const json::Value>> documents_;
  std::vector<std::string> bases_;
  std::unordered_map<std::string, std::uint32_t> base_ids_;
  // Where the scan stands: the document's prefix and the members and indexes below its root,
  // turned into text only for the few schemas that are named.
  struct Step {
    std::string_view member;
    std::size_t index = 0;
  };
  std::string prefix_;
  std::vector<Step> steps_;
  std::string location() const;
  std::unordered_map<const json::Value*, SchemaPlace> places_;        // resource roots
  std::unordered_map<const json::Value*, std::string> locations_;     // resource roots
  std::unordered_map<std::string, const json::Value*> resources_;     // by absolute URI
  std::unordered_map<std::string, NamedSchema> anchors_;              // by "uri#name"
  std::unordered_map<const json::Value*, std::vector<std::pair<std::string, NamedSchema>>> dynamic_;
  std::unordered_map<std::string, bool> tried_;  // URIs already asked of the resolver
};

}  // namespace kovra::json_schema::detail

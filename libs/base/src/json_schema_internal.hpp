#pragma once
// The compiled form of a JSON Schema, shared by the compiler and the evaluator.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_schema_regex.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::json_schema::detail {

inline std::string_view view(const json::String& s) { return std::string_view(s.data(), s.size()); }

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xffffffffu;

// Bits of the `type` keyword.
enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

enum class Op : std::uint8_t {
  type,
  enum_,
  const_,
  multiple_of,
  minimum,
  maximum,
  exclusive_minimum,
  exclusive_maximum,
  min_length,
  max_length,
  pattern,
  properties,
  pattern_properties,
  additional_properties,
  property_names,
  required,
  dependent_required,
  dependent_schemas,
  min_properties,
  max_properties,
  prefix_items,
  items,
  additional_items,
  contains,
  min_items,
  max_items,
  unique_items,
  all_of,
  any_of,
  one_of,
  not_,
  if_,
  ref,
  dynamic_ref,
  unevaluated_properties,
  unevaluated_items,
};

struct Keyword {
  Op op;
  std::string_view name;         // the member name in the document; the node's location + name
                                 // is the keyword's location
  const json::Value* value = nullptr;  // the keyword's value in the document
  std::uint8_t types = 0;        // type
  std::uint64_t count = 0;       // lengths, item and property counts; items: first index covered
  const json::Value* number = nullptr;  // numeric bounds and multipleOf
  std::uint64_t min_contains = 1, max_contains = UINT64_MAX;  // contains
  bool has_max_contains = false;
  std::vector<NodeId> subs;      // subschemas; if_: {if, then, else}; single-schema keywords: {s}
  std::vector<std::pair<std::string_view, NodeId>> props;  // properties, sorted by name
  std::vector<std::string_view> sorted_names;  // additionalProperties: the sibling's names, sorted
  std::vector<std::pair<Regex, NodeId>> pattern_props;  // patternProperties, additionalProperties
  std::vector<std::string_view> names;                     // required
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> deps;  // dependentRequired
  std::vector<std::pair<std::string_view, NodeId>> dep_schemas;  // dependentSchemas
  Regex regex;                   // pattern
  // anyOf, oneOf: when every branch pins the member `discriminator` with a string const, the
  // branches by that text (sorted), so that only the branches of the value's text are tried.
  std::string_view discriminator;
  std::vector<std::pair<std::string_view, std::uint32_t>> by_const;
  // dynamic_ref: the anchor looked up along the dynamic scope; empty when the reference resolves
  // statically (its target declares no `$dynamicAnchor` of the fragment's name).
  std::string anchor;
};

struct Node {
  std::string location;          // JSON Pointer of the schema in its document ("uri#pointer"
                                 // outside the compiled one)
  const json::Value* source = nullptr;
  bool is_bool = false;
  bool bool_value = true;
  // It holds unevaluatedProperties or unevaluatedItems, so its applicators report what they
  // evaluated.
  bool collects = false;
  std::uint32_t resource = 0;    // index in Compiled::resources
  std::vector<Keyword> keywords;  // in document order, unevaluated* last
};

// A schema resource, for the dynamic scope: its `$dynamicAnchor`s by name.
struct Resource {
  std::vector<std::pair<std::string, NodeId>> dynamic_anchors;
};

// The JSON Pointer of a node's keyword.
std::string keyword_location(const Node& node, const Keyword& keyword);

struct Compiled {
  json::Value document;
  std::vector<std::shared_ptr<const json::Value>> documents;  // others that references reach
  std::vector<Node> nodes;  // nodes[0] is the root
  std::vector<Resource> resources;
  bool has_dynamic_refs = false;  // only then is the dynamic scope tracked
};

}  // namespace kovra::json_schema::detail

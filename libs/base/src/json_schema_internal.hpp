#pragma once
// The compiled form of a JSON Schema, shared by the compiler and the evaluator.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

struct pcre2_real_code_8;

namespace kovra::json_schema::detail {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xffffffffu;

// One compiled `pattern`; the search is unanchored, as in ECMA-262 without flags.
class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);
  bool search(std::string_view subject) const;

 private:
  std::shared_ptr<pcre2_real_code_8> code_;
};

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
  // anyOf, oneOf: when every branch pins the member `discriminator` with a string `const`, the
  // branches by that text (sorted), so that only the branches of the value's text are tried.
  std::string_view discriminator;
  std::vector<std::pair<std::string_view, std::uint32_t>> by_const;
};

struct Node {
  std::string location;          // absolute JSON Pointer of the schema in the document
  const json::Value* source = nullptr;
  bool is_bool = false;
  bool bool_value = true;
  std::vector<Keyword> keywords;  // in document order
};

// The JSON Pointer of a node's keyword.
std::string keyword_location(const Node& node, const Keyword& keyword);

// What a keyword's value holds, for walking a schema document without compiling it.
enum class Shape : std::uint8_t {
  none,         // no subschema
  schema,       // one subschema
  schema_list,  // a list of subschemas
  schema_map,   // an object whose member values are subschemas
  items,        // one subschema, or (older drafts) a list of them
  dependencies, // (older drafts) members holding a list of names or a subschema
};

enum class Support : std::uint8_t {
  implemented,  // checked by the validator
  annotation,   // no effect on validity by definition (title, format, $defs, ...)
  older,        // implemented under the older drafts only
};

struct KeywordInfo {
  std::string_view name;
  Shape shape;
  Support support;
};

// The keywords the validator knows; nullptr for any other name.
const KeywordInfo* find_keyword(std::string_view name);

enum class Dialect : std::uint8_t { draft4, draft6, draft7, draft2019, draft2020 };
// The dialect a root `$schema` names; 2020-12 when absent or unknown.
Dialect dialect_of(const json::Value& root);

struct Compiled {
  json::Value document;
  std::vector<Node> nodes;  // nodes[0] is the root
  Dialect dialect = Dialect::draft2020;
};

}  // namespace kovra::json_schema::detail

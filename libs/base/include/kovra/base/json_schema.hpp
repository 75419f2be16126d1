#pragma once
// JSON Schema validation with draft 2020-12 meaning.
//
// A schema is compiled once (keywords checked, patterns compiled, references resolved) and then
// validates any number of values; a compiled Schema is immutable and may be shared between
// threads. Every `format` is an annotation, as draft 2020-12 has it by default, and names JSON
// Schema does not define are ignored; `unsupported_keywords` lists them so that an embedded schema
// which relies on one is caught by a test rather than silently accepting everything.
//
// The whole of draft 2020-12 is implemented: the validation and applicator keywords,
// `unevaluatedProperties` and `unevaluatedItems` (with annotations collected only by schemas that
// use them), `$ref`, `$dynamicRef`, `$anchor` and `$dynamicAnchor` with base URIs from nested
// `$id`s, `$schema` and `$vocabulary`. The draft 2020-12 meta-schemas are compiled in; any other
// document a reference names comes from the caller's resolver, never from the network. `pattern`
// has ECMA-262 meaning. A root `$schema` naming an older draft gives its own meaning to `items` as
// a list and `additionalItems` (drafts 4 to 2019-09), `dependencies` and the siblings of `$ref`,
// which are ignored (drafts 4 to 7), and boolean `exclusiveMinimum`/`exclusiveMaximum` (draft 4).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::json_schema {

namespace detail {
struct Compiled;
}

// What failed; `kind_name` gives the stable name (the keyword, or the keyword and its outcome).
enum class ErrorKind : std::uint8_t {
  false_schema,            // "false_schema": the schema `false`
  type,                    // "type"
  enum_,                   // "enum"
  const_,                  // "const"
  multiple_of,             // "multipleOf"
  minimum,                 // "minimum"
  maximum,                 // "maximum"
  exclusive_minimum,       // "exclusiveMinimum"
  exclusive_maximum,       // "exclusiveMaximum"
  min_length,              // "minLength"
  max_length,              // "maxLength"
  pattern,                 // "pattern"
  required,                // "required"
  dependent_required,      // "dependentRequired"
  additional_properties,   // "additionalProperties"
  property_names,          // "propertyNames"
  min_properties,          // "minProperties"
  max_properties,          // "maxProperties"
  min_items,               // "minItems"
  max_items,               // "maxItems"
  unique_items,            // "uniqueItems"
  contains,                // "contains" (minContains and maxContains report under it too)
  any_of,                  // "anyOf"
  one_of_not_valid,        // "oneOf_not_valid": no branch holds
  one_of_multiple_valid,   // "oneOf_multiple_valid": more than one branch holds
  not_,                    // "not"
  unevaluated_properties,  // "unevaluatedProperties"
  unevaluated_items,       // "unevaluatedItems"
};

std::string_view kind_name(ErrorKind kind);

struct ValidationError {
  ErrorKind kind = ErrorKind::false_schema;
  // JSON Pointer (RFC 6901) of the failing value inside the validated value; "" is the value.
  std::string instance_location;
  // JSON Pointer of the failing keyword along the path evaluation took, through "$ref"
  // ("/properties/a/$ref/minimum"); it ends with the keyword's name.
  std::string keyword_location;
  // JSON Pointer of the failing keyword inside the schema document ("/$defs/A/minimum"); a keyword
  // of another document (a remote one or a meta-schema) is named by that document's URI, "#" and
  // the pointer ("https://example.com/defs.json#/$defs/id/maxLength").
  std::string schema_location;
  // One sentence naming the value and the rule it breaks.
  std::string message;
  // The failing keyword's value in the schema (for `false_schema`, the `false` itself). It shares
  // ownership of the compiled schema, so it stays valid after the Schema is gone.
  std::shared_ptr<const json::Value> keyword_value;
  // required, dependent_required: the missing member; property_names: the refused name.
  std::string property;
  // additional_properties, unevaluated_properties: the members no other keyword admits, in the
  // value's order.
  std::vector<std::string> unexpected;
  // any_of, one_of_not_valid: the errors of each branch, in branch order (each list capped like
  // the top-level list). property_names: the errors of the refused name.
  std::vector<std::vector<ValidationError>> branches;
};

// A JSON Pointer segment with "~" and "/" escaped.
std::string escape_pointer_segment(std::string_view name);

// The document with an absolute URI (no fragment) that a reference names, or nullopt when the
// caller has none. Called while a schema compiles, at most once per URI.
using DocumentResolver = std::function<std::optional<json::Value>(std::string_view uri)>;

class Schema {
 public:
  // Compiles a schema (a JSON object or boolean). Fails with code "invalid_schema" and a message
  // naming the keyword's location when a keyword value is malformed, a pattern does not compile,
  // a reference cannot be resolved or references loop without consuming any input. References
  // to documents other than this one and the draft 2020-12 meta-schemas go to `resolver`.
  static Result<Schema> compile(const json::Value& schema, const DocumentResolver& resolver = {});

  // True when the value satisfies the schema; stops at the first failing keyword.
  bool is_valid(const json::Value& instance) const;

  // The errors, in the order the keywords stand in the schema. Evaluation stops once
  // `max_errors` errors are held (0: no limit); the same cap applies to each branch list.
  std::vector<ValidationError> validate(const json::Value& instance,
                                        std::size_t max_errors = 0) const;

  // The compiled document (a copy of the one given to compile).
  const json::Value& document() const;

 private:
  explicit Schema(std::shared_ptr<const detail::Compiled> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const detail::Compiled> impl_;
};

struct UnsupportedKeyword {
  std::string location;  // JSON Pointer of the member inside the schema document
  std::string keyword;
};

// Members of schema objects that validation ignores although they are not annotations
// (title, description, default, examples, format, $comment, ...) or extensions ("x-..."): names
// JSON Schema does not define and keywords of another draft than the root's `$schema`. Walks
// every subschema, `$defs` included, in document order.
std::vector<UnsupportedKeyword> unsupported_keywords(const json::Value& schema);

}  // namespace kovra::json_schema

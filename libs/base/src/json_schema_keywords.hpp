#pragma once
// The keywords the validator knows: what each holds and which vocabulary it belongs to.

#include <cstdint>
#include <string_view>

#include "json_schema_dialect.hpp"

namespace kovra::json_schema::detail {

// What a keyword's value holds, for walking a schema document without compiling it.
enum class Shape : std::uint8_t {
  none,          // no subschema
  schema,        // one subschema
  schema_list,   // a list of subschemas
  schema_map,    // an object whose member values are subschemas
  items,         // one subschema, or (older drafts) a list of them
  dependencies,  // (older drafts) members holding a list of names or a subschema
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
  Vocabulary vocabulary;
};

// The keywords the validator knows; nullptr for any other name.
const KeywordInfo* find_keyword(std::string_view name);

// Whether a keyword has its meaning under a dialect (its draft has it, its vocabulary is on).
bool applies(const KeywordInfo& info, const Dialect& dialect);

}  // namespace kovra::json_schema::detail

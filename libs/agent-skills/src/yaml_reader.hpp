#pragma once
// Reads one YAML document of a front matter into a JSON value.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

// Nesting and alias expansion are bounded: a front matter nested deeper than this, or expanding
// its aliases into more values than this, is refused. Front matter becomes descriptor metadata,
// which every reader of the registry must be able to read back.
inline constexpr std::size_t kMaxYamlDepth = 64;
inline constexpr std::size_t kMaxYamlValues = 100000;

// Exactly one document, or none (then null). Mappings become objects keyed by the keys' text,
// sequences arrays; quoted and block scalars are strings, plain ones are resolved by the YAML 1.2
// core schema (null, booleans, integers, floats, else strings). A key given twice keeps its last
// value. Failures carry the code "yaml" and the reader's message.
Result<json::Value> read_yaml(std::string_view text);

}  // namespace kovra::agent_skills

#pragma once
// Compiled argument schemas of tools, kept for the process: a tool's schema is compiled when an
// agent is made and again for every call's arguments, and the same few schemas recur in every
// run. The key is the schema's compact text, so two tools with equal schemas share one entry.

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::tool_schemas {

// At most this many schemas are kept; past it the table starts again empty.
inline constexpr std::size_t kMaxKept = 1024;

// The compiled schema, from the table or compiled now (and kept when it compiles).
Result<json_schema::Schema> compiled(const json::Value& schema);

}  // namespace kovra::agent_core::tool_schemas

#pragma once
// The input schemas of the conversation history tools (conversation_search and
// conversation_read): one JSON Schema document compiled into the program, whose `$defs` hold
// `ConversationSearchInput` and `ConversationReadInput`.

#include <optional>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::agent_types {

// A copy of the definition named exactly `name`, or nothing when the document has none. The
// document is parsed on the first call; a build whose document does not parse stops the process
// with "History contract: " and the reader's error.
std::optional<json::Value> history_schema(std::string_view name);

namespace detail {
// Parses the document text, stopping the process when it does not parse.
json::Value parse_history_document(std::string_view text);
}  // namespace detail

}  // namespace kovra::agent_types

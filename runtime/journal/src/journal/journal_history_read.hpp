#pragma once
// Reads one recall source of a conversation for the history read tool: an action of the run
// journal, served here from the runtime's own `actions` table, or any other source, which the
// history library reads from the journal tables. Writes nothing; the caller holds the store's lock.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::journal::history {

// The source the read arguments select, in the conversation `conversation_id`.
Result<json::Value> read_source(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments);

}  // namespace kovra::runtime::journal::history

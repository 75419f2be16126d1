#pragma once
// The conversation as the desktop app shows it, read in one pass over the state database: the
// conversation row, its messages with their submissions, hosted sources, resources and
// attachments, its activities, runs, pending inputs and approval, and the context statistics.
// Only reads; the caller holds the store mutex.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


// The whole conversation; an unknown id is refused with kConversationNotFound.
Result<json::Object> get_conversation(Store::Locked& store, std::string_view conversation_id);

// The text of the newest context statistics: the payload of a 'context.stats' event, member
// `stats` of a 'context.compacted' one, member `initial_stats` of a 'context.compaction.failed'
// one, whichever of them is newest. Fails when there is none or the member is not text.
Result<std::string> latest_context_stats(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store

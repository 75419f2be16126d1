#pragma once
// Reads one recall source of a conversation for the history read tool: an action of the run
// journal, a stored tool output page, one transcript entry with its neighbours, or a page of
// entries after a sequence. Reads the journal tables directly (an entry can be read before any
// index has seen it) and writes nothing; the caller holds the store's lock.

#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::journal::history {

inline constexpr std::string_view kSelectorUnsupported = "history_selector_unsupported";
inline constexpr std::string_view kSourceUnavailable = "history_source_unavailable";

inline constexpr std::int64_t kDefaultNeighbors = 1;
inline constexpr std::int64_t kDefaultPageEntries = 10;
inline constexpr std::int64_t kMaxPageEntries = 50;
inline constexpr std::int64_t kPagePayloadBytes = 131072;

// The source the read arguments select, in the conversation `conversation_id`.
Result<json::Value> read_source(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments);

// Gives every item of the reply that names a transcript sequence (the reply itself, its `entries`
// and its `neighbors`) the id and status of the run that wrote the entry.
Result<void> annotate(sqlite::Database& db, std::string_view conversation_id, json::Object& reply);

}  // namespace kovra::runtime::journal::history

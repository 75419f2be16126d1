#pragma once
// The history read of one scope: a stored tool output by its reference, one journal entry with
// its neighbours, or a page of entries after a sequence. It reads the journal tables of the
// layout directly, so an entry can be read before the index has seen it, and writes nothing.
// Every reply but an output page names the run that wrote each entry.

#include <cstdint>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::query {

inline constexpr std::string_view kSelectorUnsupported = "history_selector_unsupported";
inline constexpr std::string_view kSourceUnavailable = "history_source_unavailable";

inline constexpr std::int64_t kDefaultNeighbors = 1;
inline constexpr std::int64_t kDefaultPageEntries = 10;
inline constexpr std::int64_t kMaxPageEntries = 50;
inline constexpr std::int64_t kPagePayloadBytes = 131072;

// `db` is held by the caller for the whole call. An action reference is the caller's to serve:
// here it is refused as an unsupported selector.
Result<json::Value> read(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                         const json::Value& arguments);

}  // namespace kovra::agent_history::query

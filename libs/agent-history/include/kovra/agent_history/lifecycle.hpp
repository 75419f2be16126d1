#pragma once
// The status of a conversation's runs, for the context store and for the items of history search
// and read replies.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::lifecycle {

inline constexpr std::string_view kUnknownStatus = "unknown";

// Run id to status, for the ids that have a run row in the scope.
Result<std::map<std::string, std::string>> run_states(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                                                      std::span<const std::string> run_ids);

// Adds `run_id` and `run_status` to the reply and to each item of its `entries` and `neighbors`
// that names a journal entry of the scope by its `sequence`.
Result<void> annotate(sqlite::Database& db, IndexLayout layout, std::string_view scope, json::Value& reply);

}  // namespace kovra::agent_history::lifecycle

#pragma once
// The execution of a conversation as the desktop app and the relay share it: the conversation, its
// newest (or a named) run with the configuration it started with, its recovery state and agent
// kind, and the approval the conversation waits on. Only reads; the caller holds the store mutex.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// {conversation, run, approval}; an unknown conversation is refused.
Result<json::Object> conversation_execution(sqlite::Database& db, std::string_view conversation_id,
                                            const std::optional<std::string>& run_id);

// The newest pending approval of the conversation with the digest of its action, or null.
Result<json::Value> execution_approval(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store

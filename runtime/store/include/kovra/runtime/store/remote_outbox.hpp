#pragma once
// The outbox the relay drains: each entry names a conversation (and sometimes a message) that
// changed; a page turns entries into events carrying the conversation as it is now.
//
// Runs on the caller's locked connection; it only reads.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::remote {

inline constexpr std::size_t kOutboxPageEntries = 20;
inline constexpr std::size_t kOutboxPageBytes = 900000;

// At most 20 events after `after`, {sequence, id, conversation_id, revision, kind, payload} each.
// A negative `after` is the service error "cursor_invalid"; one past the newest sequence is
// "remote_journal_diverged".
Result<json::Array> outbox_page(sqlite::Database& db, std::int64_t after);

// Whether the conversation is a helper agent's (never published).
Result<bool> is_helper_conversation(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store::remote

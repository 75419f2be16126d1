#pragma once
// What the remote link keeps beside the submissions it relays: the command bound to a submission,
// whether the link is on, and the one-time snapshots of the resources a new host has not seen.
//
// Every operation runs on the caller's locked connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Whether a remote command with that id was received and accepted.
Result<bool> remote_command_accepted(sqlite::Database& db, std::string_view command_id);
// Binds the command's text to the submission it became; a command bound once keeps its first text.
Result<void> bind_remote_context(sqlite::Database& db, std::string_view command_id, std::string_view command);
// The command text bound to the submission; none when none was.
Result<std::optional<std::string>> remote_context_of(sqlite::Database& db, std::string_view submission_id);
// Whether the remote link is enabled.
Result<bool> remote_enabled(sqlite::Database& db);
// Queues one snapshot per conversation with resources for the host (a hyphenated lower-case UUID),
// once per host; answers how many were queued, 0 when the host has had them.
Result<std::int64_t> queue_resource_snapshots(sqlite::Database& db, std::string_view host);

}  // namespace kovra::runtime::store

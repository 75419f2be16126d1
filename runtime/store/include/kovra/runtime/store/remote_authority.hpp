#pragma once
// The authority of runs that remote commands started or steer: a command's run scope (the grant
// revision it was admitted under and the permissions its run first acted with) and the run
// sources (further commands a run acts for). Every check reads the configuration afresh, so
// switching hosting off or changing the grant stops earlier commands' runs at their next check.
//
// Every operation runs on the caller's locked connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/collaborators.hpp"

namespace kovra::runtime::store::remote {

// Whether `asked` stays within `allowed` (both `Permissions` JSON): the asked record in effective
// form, or "remote_grant_exceeded", "remote_attachment_requires_import" or the reader's failure.
Result<json::Value> check_permissions(const json::Value& asked, const json::Value& allowed);

// A command's run may act with `asked`; an id without a receipt is not a remote command and passes.
Result<void> check_grant(sqlite::Database& db, std::string_view command_id, const json::Value& asked);

// As `check_grant`, but a remote command must have its scope permissions recorded.
Result<void> check_command_scope(sqlite::Database& db, std::string_view command_id, const json::Value& asked);

// The command ids a run acts for: its own request id when a receipt has it, and its run sources.
Result<std::vector<std::string>> run_origin(sqlite::Database& db, std::string_view run_id);

// Every command behind the run allows `asked` (`check_command_scope` through the collaborators, in
// `run_origin`'s order); the first refusal is the error. A run started on this device passes.
Result<void> check_run_authority(sqlite::Database& db, std::string_view run_id, const json::Value& asked,
                                 const Collaborators& collaborators = default_collaborators());

// `run_id` takes over the origin of `source_run` of the same conversation, each command checked.
Result<void> add_run_source(sqlite::Database& db, std::string_view source_run, std::string_view run_id,
                            const json::Value& asked, const Collaborators& collaborators);

// The agent an "agent.stop" command names, both ids checked ("remote_identifier_invalid"); none when
// the payload names no agent.
Result<std::optional<std::string>> agent_stop_target(const json::Object& command);
// The same, once the agent is a child of the command's conversation ("remote_agent_not_found").
Result<std::optional<std::string>> check_agent_command(sqlite::Database& db, const json::Object& command);

// The collaborators' grant checks over the tables above.
Result<std::optional<RemoteRefusal>> grant_refusal(sqlite::Database& db, std::string_view command_id,
                                                   const json::Value& asked);
Result<std::optional<RemoteRefusal>> scope_refusal(sqlite::Database& db, std::string_view command_id,
                                                   const json::Value& asked);

}  // namespace kovra::runtime::store::remote

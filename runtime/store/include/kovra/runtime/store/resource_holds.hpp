#pragma once
// The durable side of the resource locks: one row per (holder, domain) in
// `invocation_resource_holds`. A hold is taken when a tool invocation is admitted, released when
// its receipt settles it, and kept when the outcome cannot be established, so a later invocation
// touching a conflicting domain is refused until the old one is settled, across restarts too.
// Runs that end with cleanup outstanding keep cleanup holds of their own.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::holds {

using Refusal = agent_core::invocation::RejectedBeforeDispatch;

inline constexpr std::string_view kAdmissionNeedsTransaction = "Resource admission requires a journal transaction";
inline constexpr std::string_view kSettlementNeedsTransaction = "Resource settlement requires a receipt transaction";
inline constexpr std::string_view kMigrationNeedsTransaction = "Resource migration requires a journal transaction";

// Admission of one tool invocation: the process check, then `acquire`. None when admitted.
Result<std::optional<Refusal>> acquire_desktop(sqlite::Database& db, std::string_view invocation_id,
                                               std::string_view run_id, const agent_types::ToolDefinition& tool);
// The conflict check over all domains (in table order), then the inserts. Needs a transaction.
Result<std::optional<Refusal>> acquire(sqlite::Database& db, std::string_view invocation_id, std::string_view run_id,
                                       const agent_types::ToolDefinition& tool);
// The conflict check alone: the refusal naming the first hold of another invocation that stands
// against one of the definition's domains, none when all are free. Writes nothing.
Result<std::optional<Refusal>> conflict(sqlite::Database& db, std::string_view invocation_id,
                                        const agent_types::ToolDefinition& tool);

// Releases an invocation's holds as its recorded outcome allows. Needs a transaction.
Result<void> settle_with_processes(sqlite::Database& db, std::string_view invocation_id, std::string_view outcome,
                                   const json::Value& result);
Result<void> settle(sqlite::Database& db, std::string_view invocation_id, std::string_view outcome,
                    const json::Value& result);

// A finished call's file holds go with its result, whatever its outcome: a file is never left
// waiting on a call that is over.
Result<void> release_files(sqlite::Database& db, std::string_view invocation_id);

Result<void> mark_tool_cleanup(sqlite::Database& db, std::string_view run_id, const agent_types::ToolDefinition& tool);
Result<void> confirm_tool_cleanup(sqlite::Database& db, std::string_view run_id,
                                  const agent_types::ToolDefinition& tool);
// The holder text of the run's process cleanup.
Result<std::string> mark_process_cleanup(sqlite::Database& db, std::string_view run_id);
Result<void> confirm_process_cleanup(sqlite::Database& db, std::string_view run_id);
// At start-up, every hold of a settled run once none of its processes may be alive (no process
// record of it running or unconfirmed): its cleanup holds (the cleanup, the screen it was giving
// back included, was the ended runtime's own) and those of its calls, whatever their receipts
// say, since what carried them out is gone. Holds of runs this database does not know as settled
// stay.
Result<void> release_settled_runs(sqlite::Database& db);
// The hold of a stopped run's device clean-up, marked only where the run has something there to
// clear: a call of a device tool (one claiming the screen, the computer or the isolated browser)
// that got past its planning. A run that touched no device holds nothing. Answers whether it
// marked the hold.
Result<bool> mark_graphical_cleanup(sqlite::Database& db, std::string_view run_id);
Result<void> confirm_graphical_cleanup(sqlite::Database& db, std::string_view run_id);
// Whether the run holds anything (any holder, any domain).
Result<bool> pending(sqlite::Database& db, std::string_view run_id);

// Holds for an invocation written before holds were kept. Needs a transaction.
Result<void> adopt_legacy(sqlite::Database& db, std::string_view invocation_id, std::string_view run_id,
                          const agent_types::ToolDefinition& tool);
// The body of the schema step that adopts those holds; acts only when `previous` is 1 to 17.
Result<void> recover_legacy(sqlite::Database& db, std::uint32_t previous);

// The start-up settlement of holds that nothing will settle any more. An invocation whose stored
// metadata does not read is left held and reported to `skipped` rather than failing start-up.
Result<void> settle_startup_holds(sqlite::Database& db,
                                  const std::function<void(const json::Object&)>& skipped = {});

}  // namespace kovra::runtime::store::holds

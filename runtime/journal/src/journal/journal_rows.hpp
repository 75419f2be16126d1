#pragma once
// Reads and writes the journal's jobs share: the conversation of a run, a run loaded as the engine
// sees it, and the beginning of a run the engine asks for.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports_records.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/journal/journal_job.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/store.hpp"
#include "run_hosts.hpp"

namespace kovra::runtime::journal {

inline constexpr std::string_view kRunNotFound = "Run not found";

// What waits for the run: whether its stop was asked for, and the kinds of its pending inputs.
Result<agent_core::ports::PendingInputs> pending_of(sqlite::Database& db, std::string_view run_id);

// The conversation's invocations without a final result, in call order.
Result<std::vector<agent_core::ports::UnresolvedInvocation>> unresolved_calls(sqlite::Database& db,
                                                                              std::string_view session_id);

// One row of `store::steps::read` as the engine reads a step.
agent_core::ports::StepRecord step_of(const json::Object& record);

// The `conversation_id` of the run; an unknown run is refused.
Result<std::string> run_conversation(sqlite::Database& db, std::string_view run_id);

// The run with its request id, settings, grant (the permissions in force), system instructions
// (with the grant described against the run's host among `hosts`), first request and recovery
// record; an unknown run or an unreadable configuration is refused.
Result<agent_core::ports::RunRecord> load_run_record(sqlite::Database& db, std::string_view run_id,
                                                     const JobHosts& hosts);

// What the run's turns start from: the run as `load_run_record` reads it, its conversation's open
// calls and what waits for it.
Result<agent_core::ports::RunOpening> run_opening(sqlite::Database& db, std::string_view run_id,
                                                  const JobHosts& hosts);

// Begins a run for the input after `previous` (whose cloud context, project and studios it
// inherits) and publishes "run.started"; a request id already used in the same conversation gives
// back that run unchanged. Runs inside the caller's transaction; `hosts` as for `load_run_record`.
Result<agent_core::ports::RunRecord> begin_run_after(store::Store::Locked& store, store::EventFeed& feed,
                                                     agent_types::RunInput input,
                                                     const std::optional<std::string>& previous,
                                                     const JobHosts& hosts);

// Takes the run's pending inputs of `kind` ("steer" or "follow_up") into its conversation as the
// person's messages; answers each text as a JSON string. Opens its own transaction.
Result<std::vector<agent_core::ports::QueuedInput>> take_text_inputs(store::Store::Locked& store,
                                                                     std::string_view run_id, std::string_view kind);

// Takes the run's pending "model" or "grant" inputs, applying each to the run's stored settings or
// grant before it is marked consumed; answers each as its JSON value.
Result<std::vector<agent_core::ports::QueuedInput>> take_control_inputs(store::Store::Locked& store,
                                                                        std::string_view run_id, std::string_view kind);

}  // namespace kovra::runtime::journal

// Tool calls through the journal: the start of a planned invocation, the recording of its result,
// the calls whose outcome is not settled, and the clean-up holds that keep a conversation from
// being deleted while a run's processes or tools may still act.

#include "journal_rows.hpp"
#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/journal/journal_tool_results.hpp"
#include "kovra/runtime/journal/requested_observation.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::journal {
namespace {

inline constexpr std::string_view kAlreadyDispatched = "Invocation already dispatched";
inline constexpr std::string_view kStopRequested = "Run stop requested";

bool reads_history(std::string_view tool) { return tool == "conversation_read" || tool == "conversation_search"; }

// The call as it was planned: its definition, grant revision and fingerprint come from the stored
// metadata; a call stored without it is known by its tool name alone.
Result<void> read_metadata(Invocation& call, const std::optional<std::string>& metadata) {
  if (!metadata) return ok();
  KOVRA_TRY(auto value, json::parse(*metadata));
  if (!value.is_object()) return ok();
  const auto& fields = value.as_object();
  if (const auto* definition = fields.if_contains("definition")) {
    KOVRA_TRY(call.tool, json::read_value<agent_types::ToolDefinition>(*definition));
  }
  if (const auto* revision = fields.if_contains("grant_revision"); revision && revision->is_uint64()) {
    call.grant_revision = revision->as_uint64();
  } else if (revision && revision->is_int64() && revision->as_int64() >= 0) {
    call.grant_revision = static_cast<std::uint64_t>(revision->as_int64());
  }
  if (const auto* fingerprint = fields.if_contains("fingerprint"); fingerprint && fingerprint->is_string()) {
    call.fingerprint = std::string(fingerprint->as_string());
  }
  return ok();
}

// The last word before the call goes out: the run's status and stop request, read in the start's
// transaction. A run that is no longer running refuses the call before dispatch.
Result<std::optional<Error>> dispatch_refusal(sqlite::Database& db, const std::string& run_id) {
  KOVRA_TRY(const auto status, store::run_status_of(db, run_id));
  if (!status) return Error::coded("not_found", "Query returned no rows");
  const bool running = *status == store::run_status_text(store::RunStatus::running);
  KOVRA_TRY(auto refusal, store::run_recovery::require_dispatchable(db, run_id, running));
  if (refusal) return std::optional<Error>(refusal->error());
  return std::optional<Error>();
}

// A call whose resources an earlier invocation may still affect (another run's clean-up, a call
// whose outcome is unknown) is refused while it is still planned, so that the engine can start it
// again once that clean-up is confirmed.
Result<void> refuse_held_resources(sqlite::Database& db, const std::string& id, const ToolDefinition& tool) {
  KOVRA_TRY(const bool planned, store::invocations::is_planned(db, id));
  if (!planned) return Error::coded("invocation_dispatched", kAlreadyDispatched);
  KOVRA_TRY(const auto refusal, store::holds::conflict(db, id, tool));
  if (refusal) return refusal->error();
  return ok();
}

// A refusal the job committed with, as the start's failure.
Task<Result<void>> refused_after_commit(Task<Result<std::optional<Error>>> starting) {
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  if (*started) co_return std::move(**started);
  co_return ok();
}

}  // namespace

// The move to validated, the last checks and "tool.started" commit together: a call that is
// refused after its validation (a stop, a run no longer running) keeps the validation and
// refuses, as a call whose checks ran after its own commit would.
Task<Result<void>> RuntimeJournal::start_tool(Invocation invocation) {
  using Refusal = std::optional<Error>;
  auto start = [id = std::move(invocation.id), definition = std::move(invocation.tool)](
                   store::Store::Locked& store, store::EventFeed& feed) -> Result<Refusal> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(refuse_held_resources(db, id, definition));
    KOVRA_TRY(const bool validated, store::invocations::validate_planned(db, id));
    if (!validated) return Error::coded("invocation_dispatched", kAlreadyDispatched);
    KOVRA_TRY(const auto started, store::invocations::started_call(db, id));
    if (!started) return Error::coded("not_found", "Query returned no rows");
    const auto& [run_id, call_id, tool, response_id, arguments_text] = *started;
    KOVRA_TRY(const bool stopped, store::run_recovery::stop_requested(db, run_id));
    if (stopped) return Refusal(Error::coded("run_stop_requested", kStopRequested));
    KOVRA_TRY(auto refused, dispatch_refusal(db, run_id));
    if (refused) return refused;
    KOVRA_TRY(const auto conversation, run_conversation(db, run_id));
    KOVRA_TRY(auto arguments, json::parse(arguments_text));
    json::Object payload;
    payload["call_id"] = call_id;
    payload["tool"] = tool;
    payload["response_id"] = response_id;
    payload["invocation_id"] = id;
    json::Value requested = requested_observation(tool, arguments);
    payload["history_query"] = reads_history(tool) ? std::move(arguments) : json::Value();
    payload["requested_observation"] = std::move(requested);
    KOVRA_TRY_VOID(feed.publish(store, "tool.started", conversation, run_id, json::Value(std::move(payload))));
    return Refusal();
  };
  return refused_after_commit(job(JobKind::transaction, std::move(start)));
}

Task<Result<void>> RuntimeJournal::finish_tool(std::string invocation_id, ToolResult result) {
  return job(JobKind::transaction, [id = std::move(invocation_id), result = std::move(result)](
                                       store::Store::Locked& store, store::EventFeed& feed) {
    return record_finished_call(store, feed, id, result);
  });
}

// The worker's own result is what the call's action receipt would have been: its data is the value
// the settlement reads.
Task<Result<void>> RuntimeJournal::settle_abandoned_call(std::string invocation_id, ToolResult own) {
  return job(JobKind::transaction, [id = std::move(invocation_id), own = std::move(own)](store::Store::Locked& store,
                                                                                        store::EventFeed&) {
    return store::holds::settle_with_processes(store.connection(), id, agent_core::name(own.outcome), own.data);
  });
}

Result<std::vector<ports::UnresolvedInvocation>> unresolved_calls(sqlite::Database& db, std::string_view session_id) {
  KOVRA_TRY(auto rows, store::invocations::unresolved_calls(db, session_id));
  std::vector<ports::UnresolvedInvocation> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    ports::UnresolvedInvocation unresolved;
    auto& call = unresolved.invocation;
    call.id = std::move(row.id);
    call.session_id = std::string(session_id);
    call.run_id = std::move(row.run_id);
    call.response_id = std::move(row.response_id);
    call.call_id = std::move(row.call_id);
    call.tool.id = std::move(row.tool);
    KOVRA_TRY(call.arguments, json::parse(row.arguments));
    KOVRA_TRY_VOID(read_metadata(call, row.metadata));
    unresolved.state = std::move(row.state);
    out.push_back(std::move(unresolved));
  }
  return out;
}

Task<Result<std::vector<ports::UnresolvedInvocation>>> RuntimeJournal::unresolved_invocations(std::string session_id) {
  return job(JobKind::plain, [session_id = std::move(session_id)](store::Store::Locked& store, store::EventFeed&) {
    return unresolved_calls(store.connection(), session_id);
  });
}

Task<Result<void>> RuntimeJournal::mark_process_cleanup(std::string run_id) {
  return job(JobKind::plain,
             [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) -> Result<void> {
               KOVRA_TRY_VOID(store::holds::mark_process_cleanup(store.connection(), run_id));
               return ok();
             });
}

Task<Result<void>> RuntimeJournal::confirm_process_cleanup(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return store::holds::confirm_process_cleanup(store.connection(), run_id);
  });
}

Task<Result<void>> RuntimeJournal::mark_tool_cleanup(std::string run_id, ToolDefinition tool) {
  return job(JobKind::transaction,
             [run_id = std::move(run_id), tool = std::move(tool)](store::Store::Locked& store, store::EventFeed&) {
               return store::holds::mark_tool_cleanup(store.connection(), run_id, tool);
             });
}

Task<Result<void>> RuntimeJournal::confirm_tool_cleanup(std::string run_id, ToolDefinition tool) {
  return job(JobKind::plain,
             [run_id = std::move(run_id), tool = std::move(tool)](store::Store::Locked& store, store::EventFeed&) {
               return store::holds::confirm_tool_cleanup(store.connection(), run_id, tool);
             });
}

Task<Result<bool>> RuntimeJournal::resources_pending(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return store::holds::pending(store.connection(), run_id);
  });
}

}  // namespace kovra::runtime::journal

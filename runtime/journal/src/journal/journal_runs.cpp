// Runs through the journal: the checks before a run acts, the end of a turn, stop requests, the
// final status, queued inputs, start-up recovery and conversation deletion.

#include <array>

#include "journal_rows.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/helper_release.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::journal {
namespace {

inline constexpr std::string_view kRunNotActive = "Run is not active";
inline constexpr std::string_view kStaleGeneration = "Stale execution generation";
inline constexpr std::string_view kInputConflict = "Input ID payload conflict";
inline constexpr std::string_view kInputRefused = "Run no longer accepts input";
inline constexpr std::string_view kRunEnded = "Run is no longer running";

// The inputs that keep a run going at the end of a turn ("approval" is answered elsewhere).
inline constexpr std::array<std::string_view, 6> kContinuingKinds = {"steer", "follow_up", "agent_report",
                                                                     "model", "grant", "compact"};

using store::run_status_of;

// Steering and follow-up inputs are the person's text; every other kind is a JSON value.
bool carries_text(std::string_view kind) { return kind == "steer" || kind == "follow_up"; }

Result<std::string> stored_text(const ports::QueuedInput& input) {
  if (!carries_text(input.kind)) return json::to_string(input.payload);
  if (!input.payload.is_string()) return Error::coded("invalid_input", "Invalid user input");
  return std::string(input.payload.as_string());
}

Result<json::Value> payload_of(std::string_view kind, std::string_view text) {
  if (carries_text(kind)) return json::Value(json::String(text));
  return json::parse(text);
}

// The inputs as the engine takes them, their payloads read by kind.
Result<std::vector<ports::QueuedInput>> queued_of(std::string_view run_id, std::vector<store::PendingInput> rows) {
  std::vector<ports::QueuedInput> inputs;
  inputs.reserve(rows.size());
  for (auto& row : rows) {
    KOVRA_TRY(auto payload, payload_of(row.kind, row.text));
    inputs.push_back({std::string(run_id), std::move(row.id), std::move(row.kind), std::move(payload)});
  }
  return inputs;
}

// A run may begin only while it is running and under its current generation.
Result<void> check_begin(sqlite::Database& db, std::string_view run_id, std::uint64_t generation) {
  KOVRA_TRY(const auto status, run_status_of(db, run_id));
  if (status != "running") return Error::coded("run_not_active", kRunNotActive);
  KOVRA_TRY(const auto recovery, store::run_recovery::state(db, run_id));
  const std::uint64_t current = recovery ? recovery->generation : 0;
  if (current != generation) return Error::coded("stale_generation", kStaleGeneration);
  return ok();
}

// Records the run's status; a run that has ended (now or before) forgets the host it was described
// against, so a later load of it probes afresh.
Task<Result<void>> record_run_status(std::shared_ptr<JournalDatabase> db, std::shared_ptr<RunHosts> hosts,
                                     std::string run_id, std::string status, std::optional<std::string> code) {
  auto record = [run_id, status = std::move(status), code = std::move(code)](
                    store::Store::Locked& store, store::EventFeed& feed) -> Result<bool> {
    // A run whose stop was asked for ends cancelled, whatever the engine saw last.
    KOVRA_TRY(const bool stopped, store::run_recovery::stop_requested(store.connection(), run_id));
    const std::string_view ended = stopped ? std::string_view("cancelled") : std::string_view(status);
    auto finished = store::finish_run(store, run_id, ended, code);
    // An end recorded after the run's end (the engine's own completion, or an engine the
    // driver stopped waiting for) changes nothing: no sweep, no hand-over, no events.
    if (!finished && finished.error().code == store::kRunAlreadyEnded) return true;
    if (!finished) return std::move(finished).error();
    KOVRA_TRY_VOID(store::agent_links::run_ended(store, feed, run_id, ended));
    return store::ending_status(ended);
  };
  auto recorded = co_await run_job(std::move(db), JobKind::transaction, std::move(record));
  if (!recorded) co_return std::move(recorded).error();
  if (*recorded) hosts->forget(run_id);
  co_return ok();
}

}  // namespace

Task<Result<void>> RuntimeJournal::begin_run(std::string run_id, std::uint64_t generation) {
  return job(JobKind::plain,
             [run_id = std::move(run_id), generation](store::Store::Locked& store, store::EventFeed&) -> Result<void> {
               return check_begin(store.connection(), run_id, generation);
             });
}

// The opening is read as open_run would (probing the host first when the run has none kept); a
// failed read of it or of the look leaves it to the engine, which fails or retries as it would.
Task<Result<ports::WatchedBegin>> RuntimeJournal::begin_watched_run(std::string run_id, std::uint64_t generation) {
  const bool unprobed = !hosts_->kept(run_id);
  auto begin = [run_id = std::move(run_id), generation](store::Store::Locked& store, store::EventFeed&,
                                                        const JobHosts& hosts) -> Result<ports::WatchedBegin> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(check_begin(db, run_id, generation));
    ports::WatchedBegin out;
    if (auto looked = store::run_recovery::stop_requested(db, run_id)) out.stop_requested = *looked;
    auto opened = run_opening(db, run_id, hosts);
    if (opened) {
      out.opening = std::move(*opened);
    } else if (opened.error().code == kHostUnprobed) {
      return std::move(opened).error();
    }
    return out;
  };
  return hosted_job(db_, hosts_, JobKind::plain, unprobed, std::move(begin));
}

Task<Result<ports::CompletionOutcome>> RuntimeJournal::complete_or_continue(
    std::string run_id, std::vector<std::pair<ToolDefinition, bool>>) {
  return job(JobKind::transaction,
             [run_id = std::move(run_id)](store::Store::Locked& store,
                                          store::EventFeed& feed) -> Result<ports::CompletionOutcome> {
               auto& db = store.connection();
               KOVRA_TRY(auto rows, store::pending_inputs_of_kinds(db, run_id, kContinuingKinds));
               KOVRA_TRY(auto pending, queued_of(run_id, std::move(rows)));
               if (!pending.empty()) return ports::CompletionOutcome{false, std::move(pending)};
               KOVRA_TRY(const auto status, run_status_of(db, run_id));
               if (status != "running") return Error::coded("run_ended", kRunEnded);
               KOVRA_TRY(const bool stopped, store::run_recovery::stop_requested(db, run_id));
               const std::string_view ended = stopped ? "cancelled" : "completed";
               KOVRA_TRY_VOID(store::finish_run(store, run_id, ended));
               KOVRA_TRY_VOID(store::agent_links::run_ended(store, feed, run_id, ended));
               return ports::CompletionOutcome{true, {}};
             });
}

Task<Result<void>> RuntimeJournal::request_stop(std::string run_id) {
  return job(JobKind::transaction, [run_id = std::move(run_id)](store::Store::Locked& store,
                                                                store::EventFeed& feed) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(store::run_recovery::request_stop(db, run_id));
    // A stopped run takes the helpers it started down with it.
    KOVRA_TRY(const auto conversation, run_conversation(db, run_id));
    KOVRA_TRY_VOID(store::release_helpers(store, feed, conversation));
    return ok();
  });
}

Task<Result<bool>> RuntimeJournal::stop_requested(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return store::run_recovery::stop_requested(store.connection(), run_id);
  });
}

Result<ports::PendingInputs> pending_of(sqlite::Database& db, std::string_view run_id) {
  ports::PendingInputs out;
  KOVRA_TRY(out.stop, store::run_recovery::stop_requested(db, run_id));
  KOVRA_TRY(out.kinds, store::pending_input_kinds(db, run_id));
  return out;
}

Task<Result<ports::PendingInputs>> RuntimeJournal::pending_inputs(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return pending_of(store.connection(), run_id);
  });
}

Task<Result<void>> RuntimeJournal::run_status(std::string run_id, std::string status,
                                              std::optional<std::string> code) {
  return record_run_status(db_, hosts_, std::move(run_id), std::move(status), std::move(code));
}

Task<Result<void>> RuntimeJournal::queue_input(ports::QueuedInput input) {
  return job(
      JobKind::transaction, [input = std::move(input)](store::Store::Locked& store, store::EventFeed&) -> Result<void> {
        auto& db = store.connection();
        KOVRA_TRY(const std::string text, stored_text(input));
        KOVRA_TRY(const auto existing, store::stored_input(db, input.id));
        if (existing) {
          const bool same = existing->run_id == input.run_id && existing->kind == input.kind && existing->text == text;
          if (!same) return Error::coded("input_conflict", kInputConflict);
          return ok();
        }
        KOVRA_TRY(const auto status, run_status_of(db, input.run_id));
        if (!status || store::run_ended(*status)) {
          return Error::coded("input_refused", kInputRefused);
        }
        return store::insert_pending_input(db, input.id, input.run_id, input.kind, text);
      });
}

Task<Result<std::vector<ports::QueuedInput>>> RuntimeJournal::take_queued_inputs(std::string run_id,
                                                                                 std::string kind) {
  if (carries_text(kind)) {
    return job(JobKind::plain, [run_id = std::move(run_id), kind = std::move(kind)](store::Store::Locked& store,
                                                                                    store::EventFeed&) {
      return take_text_inputs(store, run_id, kind);
    });
  }
  if (kind == "model" || kind == "grant") {
    return job(JobKind::plain, [run_id = std::move(run_id), kind = std::move(kind)](store::Store::Locked& store,
                                                                                    store::EventFeed&) {
      return take_control_inputs(store, run_id, kind);
    });
  }
  return job(
      JobKind::transaction,
      [run_id = std::move(run_id), kind = std::move(kind)](
          store::Store::Locked& store, store::EventFeed& feed) -> Result<std::vector<ports::QueuedInput>> {
        auto& db = store.connection();
        KOVRA_TRY(auto rows, store::pending_inputs_of_kind(db, run_id, kind));
        KOVRA_TRY(auto inputs, queued_of(run_id, std::move(rows)));
        for (const auto& input : inputs) {
          // A child's report reaches the running parent's journal as it is taken.
          if (kind == "agent_report") {
            KOVRA_TRY_VOID(store::agent_links::report_message(store, feed, run_id, json::to_string(input.payload)));
          }
          KOVRA_TRY_VOID(store::mark_input_consumed(db, input.id));
        }
        return inputs;
      });
}

Task<Result<void>> RuntimeJournal::recover_startup() {
  {
    std::lock_guard lock(summary_mutex_);
    summary_streams_.clear();
  }
  {
    std::lock_guard lock(citations_->lock);
    citations_->lists.clear();
  }
  return job(JobKind::plain, [](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    // Children interrupted by the restart report to their parents, so they can be resumed.
    store::RecoveryOptions options;
    options.reconcile_invocations = startup_reconciliation(feed);
    options.collaborators = store::agent_links::with_agent_links(store, feed);
    KOVRA_TRY_VOID(store::recover_at_startup(store, options));
    return ok();
  });
}

Task<Result<void>> RuntimeJournal::delete_conversation(std::string session_id) {
  return job(JobKind::plain, [session_id = std::move(session_id)](store::Store::Locked& store, store::EventFeed&) {
    return store::delete_conversation(store, session_id);
  });
}

}  // namespace kovra::runtime::journal

// Runs as the engine sees them: a run loaded back from its rows and configuration, the latest run
// of a conversation, and the runs the engine begins itself (follow-ups of a conversation), each
// announced with "run.started".

#include <array>

#include "journal_rows.hpp"
#include "summary_parses.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/journal/task_context.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/run_started.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "run_input_codec.hpp"

namespace kovra::runtime::journal {
namespace {

// Builds the engine's run records from stored rows, and starts the runs the engine asks for.
// Loading, opening, finding the latest run and beginning a follow-up all go through
// load_run_record, so a run just begun comes back exactly as a later load would read it. Methods
// that return a run use hosted_job, because the system instructions describe the grant against a
// host; the two plain lookups at the end need none. Beginning a run writes several rows and runs
// as a transaction job.
inline constexpr std::string_view kRequestReused = "Request ID reused with different payload";
// Runs loaded from the database act for the person at the desktop; child agents inherit it.
inline constexpr std::string_view kLocalPrincipal = "desktop";

// The run's system instructions. A grant that no longer reads as one (written by an older
// runtime) leaves the run without them rather than unloadable.
std::string instructions_of(const json::Value& permissions, const json::Object& configuration,
                            const tools_common::permissions::Host& host) {
  auto grant = json::read_value<protocol::Permissions>(permissions);
  if (!grant) return {};
  // A missing project or studios entry is handed on as JSON null.
  const json::Value none(nullptr);
  const auto* project = configuration.if_contains("project");
  const auto* studios = configuration.if_contains("studios");
  return task_context_block(grant->model_context(host),
                                      project != nullptr ? *project : none, studios != nullptr ? *studios : none);
}

// The text of the run's first transcript message: the request that started it.
Result<std::string> first_prompt(sqlite::Database& db, std::string_view run_id) {
  // A run without a message yet has an empty prompt, while a message that does not parse fails the
  // load.
  KOVRA_TRY(const auto entry, store::first_run_message(db, run_id));
  if (!entry) return std::string();
  KOVRA_TRY(auto message, agent_types::context::Message::from_json(entry->payload));
  return message.text_content();
}

// Accepts only an integer revision of at least 1: a missing one, 0, -1, "3" or a floating-point
// 1.0 is refused. The whole permissions value is kept as the grant's scope, and the principal is
// always the local one.
Result<agent_types::Grant> grant_of(const json::Value& permissions) {
  const auto* revision = permissions.is_object() ? permissions.as_object().if_contains("revision") : nullptr;
  if (!revision || !(revision->is_int64() || revision->is_uint64()) || revision->to_number<std::int64_t>() < 1) {
    return Error::coded("invalid_grant", "Invalid grant: revision must be a positive integer");
  }
  return agent_types::Grant{revision->to_number<std::uint64_t>(), std::string(kLocalPrincipal), permissions};
}

}  // namespace

// Every read must succeed except where a value is optional: the resumed run and the recovery
// record are simply left unset when absent.
Result<ports::RunRecord> load_run_record(sqlite::Database& db, std::string_view run_id, const JobHosts& hosts) {
  KOVRA_TRY(auto row, store::run_identity(db, run_id));
  if (!row) return Error::coded("run_not_found", kRunNotFound);
  ports::RunRecord run;
  run.id = run_id;
  run.session_id = std::move(row->conversation_id);
  run.input.session_id = run.session_id;
  run.input.request_id = std::move(row->client_request_id);
  run.status = std::move(row->status);
  KOVRA_TRY(auto configuration, store::run_configuration(db, run_id));
  KOVRA_TRY(run.input.settings, store::settings_of(configuration));
  // A value that is not a string is treated as absent.
  if (const auto* resume = configuration.if_contains("resume_run_id"); resume && resume->is_string()) {
    run.input.resume_run_id = std::string(resume->as_string());
  }
  KOVRA_TRY(auto permissions, store::run_permissions(db, run_id));
  // Stricter than instructions_of: bad permissions there only cost the instructions, but a bad
  // revision here stops the load.
  KOVRA_TRY(run.input.grant, grant_of(permissions));
  // A failure keeps its own code on the way out, since begin_watched_run tells kHostUnprobed apart
  // from other load errors.
  KOVRA_TRY(const auto host, hosts.of(run_id));
  run.input.system = instructions_of(permissions, configuration, host);
  KOVRA_TRY(run.input.prompt, first_prompt(db, run_id));
  KOVRA_TRY(const auto recovery, store::run_recovery::state(db, run_id));
  // Without this record the run counts as generation 0 in check_begin.
  if (recovery) run.recovery = ports::RunRecovery{recovery->generation, recovery->code, recovery->needs_confirmation};
  return run;
}

// Looks for an earlier run of the request first, checks the grant and reads the previous run's
// configuration next, and only then writes, so those refusals happen before the new run has any
// row.
Result<ports::RunRecord> begin_run_after(store::Store::Locked& store, store::EventFeed& feed,
                                         agent_types::RunInput input, const std::optional<std::string>& previous,
                                         const JobHosts& hosts) {
  auto& db = store.connection();
  // Cleared before the settings are copied and the fingerprint is taken, so two inputs that differ
  // only here give the same fingerprint.
  input.settings.max_iterations = 0;
  KOVRA_TRY(const auto existing, store::run_by_client_request(store, input.request_id));
  if (existing) {
    const auto* id = existing->if_contains("run_id");
    if (id && id->is_string()) {
      KOVRA_TRY(auto run, load_run_record(db, id->as_string(), hosts));
      // The lookup is by request id alone, so the conversation is compared here. If r1 started a
      // run in conversation A, sending r1 for A again returns that run, and sending it for B is
      // refused.
      if (run.session_id != input.session_id) return Error::coded("request_reused", kRequestReused);
      return run;
    }
  }
  store::RunOptions options;
  options.settings = input.settings;
  options.permissions = input.grant.scope;
  // Only the check matters; the grant it builds is dropped. It keeps a run from being started with
  // permissions that load_run_record would refuse at the end.
  KOVRA_TRY_VOID(grant_of(options.permissions));
  const std::string fingerprint = sha256_hex(json::to_text(input));
  store::StartExtras extras;
  extras.resume_run_id = input.resume_run_id;
  json::Value studios;
  // With no previous run the options keep their defaults and studios stays null, so nothing is
  // inherited.
  if (previous) {
    KOVRA_TRY(auto configuration, store::run_configuration(db, *previous));
    if (const auto* cloud = configuration.if_contains("cloud_context")) options.cloud_context = *cloud;
    if (const auto* project = configuration.if_contains("project")) extras.project = *project;
    if (const auto* copied = configuration.if_contains("studios")) studios = *copied;
  }
  KOVRA_TRY(const auto started, store::start_run(store, input.session_id, input.request_id, fingerprint,
                                                 input.prompt, options, extras));
  // Studios are written separately once the start has produced the run's id; null or an empty
  // array writes nothing.
  if (studios.is_array() && !studios.as_array().empty()) {
    const std::string text = json::to_string(studios);
    KOVRA_TRY_VOID(store::set_run_studios(db, started.run_id, text));
  }
  // The new run carries the conversation's waiting agent reports, and a child's link runs again.
  KOVRA_TRY_VOID(store::agent_links::run_started(store, feed, started.conversation_id, started.run_id));
  // Announced after the studios and agent links are in place, so the event follows the rows it
  // stands for.
  KOVRA_TRY_VOID(store::announce_run_started(store, feed, started.conversation_id, started.run_id));
  return load_run_record(db, started.run_id, hosts);
}

// The run is loaded first because open calls are looked up by its conversation, which takes in
// calls left by earlier runs too.
Result<ports::RunOpening> run_opening(sqlite::Database& db, std::string_view run_id, const JobHosts& hosts) {
  ports::RunOpening out;
  KOVRA_TRY(out.run, load_run_record(db, run_id, hosts));
  KOVRA_TRY(out.unresolved, unresolved_calls(db, out.run.session_id));
  KOVRA_TRY(out.pending, pending_of(db, run_id));
  return out;
}

// Hosts are held by shared pointer because jobs such as hosted_job and record_run_status are
// handed their own copy of it.
RuntimeJournal::RuntimeJournal(std::shared_ptr<JournalDatabase> db, HostProbe probe)
    : db_(std::move(db)),
      hosts_(std::make_shared<RunHosts>(std::move(probe))),
      summaries_(std::make_shared<SummaryParses>()) {}

Task<Result<ports::RunRecord>> RuntimeJournal::load_run(std::string run_id) {
  // Must be asked before run_id is moved into the job below.
  const bool unprobed = !hosts_->kept(run_id);
  auto load = [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&, const JobHosts& hosts) {
    return load_run_record(store.connection(), run_id, hosts);
  };
  return hosted_job(db_, hosts_, JobKind::plain, unprobed, std::move(load));
}

Task<Result<ports::RunOpening>> RuntimeJournal::open_run(std::string run_id) {
  // As in load_run, read while run_id still holds its value.
  const bool unprobed = !hosts_->kept(run_id);
  auto open = [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&,
                                           const JobHosts& hosts) -> Result<ports::RunOpening> {
    return run_opening(store.connection(), run_id, hosts);
  };
  return hosted_job(db_, hosts_, JobKind::plain, unprobed, std::move(open));
}

// The run's id is known only once the job has read it, so no kept host can be looked up beforehand
// and the flag is false. A conversation without runs gives an empty optional, not an error.
Task<Result<std::optional<ports::RunRecord>>> RuntimeJournal::latest_run(std::string session_id) {
  auto load = [session_id = std::move(session_id)](store::Store::Locked& store, store::EventFeed&,
                                                   const JobHosts& hosts) -> Result<std::optional<ports::RunRecord>> {
    auto& db = store.connection();
    KOVRA_TRY(const auto latest, store::agent_links::latest_run_id(db, session_id));
    if (!latest) return std::optional<ports::RunRecord>();
    KOVRA_TRY(auto run, load_run_record(db, *latest, hosts));
    return std::optional<ports::RunRecord>(std::move(run));
  };
  return hosted_job(db_, hosts_, JobKind::plain, false, std::move(load));
}

// Passes true because a run yet to be started has no host kept. The previous run is looked up
// inside the same transaction that starts the new one, so both steps see the same latest run.
Task<Result<ports::RunRecord>> RuntimeJournal::begin_follow_up_run(agent_types::RunInput start) {
  auto begin = [start = std::move(start)](store::Store::Locked& store, store::EventFeed& feed,
                                          const JobHosts& hosts) -> Result<ports::RunRecord> {
    KOVRA_TRY(const auto previous, store::agent_links::latest_run_id(store.connection(), start.session_id));
    // The lambda is not mutable, so its captured start is const and is copied here rather than
    // moved.
    return begin_run_after(store, feed, start, previous, hosts);
  };
  return hosted_job(db_, hosts_, JobKind::transaction, true, std::move(begin));
}

Task<Result<bool>> RuntimeJournal::is_parent_run(std::string run_id) {
  return job(JobKind::plain, [run_id = std::move(run_id)](store::Store::Locked& store, store::EventFeed&) {
    return store::agent_links::is_parent_run(store.connection(), run_id);
  });
}

// Reads the grant without consuming it; take_queued_inputs is what takes it. Only the
// conversation's latest run is looked at. No run and no waiting grant both give an empty optional,
// while stored text that does not read as a grant is an error.
Task<Result<std::optional<Grant>>> RuntimeJournal::pending_grant(std::string session_id) {
  return job(JobKind::plain, [session_id = std::move(session_id)](
                                 store::Store::Locked& store, store::EventFeed&) -> Result<std::optional<Grant>> {
    auto& db = store.connection();
    KOVRA_TRY(const auto latest, store::agent_links::latest_run_id(db, session_id));
    if (!latest) return std::optional<Grant>();
    KOVRA_TRY(const auto text, store::latest_pending_grant(db, *latest));
    if (!text) return std::optional<Grant>();
    KOVRA_TRY(auto grant, Grant::from_json(*text));
    return std::optional<Grant>(std::move(grant));
  });
}

}  // namespace kovra::runtime::journal

// The admission of a new run: the checks in their fixed order, the idempotent replays, the run's
// rows in one transaction, and its launch. Progress after the reply reaches the app as events.

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/run_host/run_refusals.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/mcp_grant.hpp"
#include "kovra/runtime/session/engine_run.hpp"
#include "kovra/runtime/session/run_start_steps.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/studios/context_activity.hpp"
#include "kovra/runtime/studios/run_context.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/run_started.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/savepoint.hpp"
#include "kovra/runtime/store/settings.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::session {
namespace {

constexpr std::string_view kRefused = "run_start_refused";

// The one permit of the run-start gate, given back on every path.
class GatePermit {
 public:
  explicit GatePermit(std::shared_ptr<services::RunHosting> hosting) : hosting_(std::move(hosting)) {
    taken_ = !hosting_->admitting.exchange(true);
  }
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit() {
    if (taken_) hosting_->admitting.store(false);
  }
  bool taken() const { return taken_; }

 private:
  std::shared_ptr<services::RunHosting> hosting_;
  bool taken_ = false;
};

json::Value reply(std::string_view run_id, std::string_view conversation_id, std::string_view status) {
  json::Object out;
  out["run_id"] = run_id;
  out["conversation_id"] = conversation_id;
  out["status"] = status;
  return out;
}

// The admission fingerprint stored with the run of `client_request_id`, when there is one.
Result<std::optional<std::string>> stored_admission(store::Store::Locked& store, std::string_view client_request_id) {
  return store::admission_fingerprint_of_request(store.connection(), client_request_id);
}

std::string run_fingerprint(const protocol::RunStartParams& params, const agent_types::settings::Settings& settings,
                            const json::Value& permissions, const json::Value& cloud_context,
                            const json::Value& project, bool maintenance) {
  json::Object doc;
  doc["maintenance"] = maintenance;
  doc["resume_run_id"] = json::Codec<std::optional<std::string>>::to_value(params.resume_run_id);
  doc["prompt"] = params.prompt;
  doc["conversation_id"] = json::Codec<std::optional<std::string>>::to_value(params.conversation_id);
  doc["settings"] = settings.to_value();
  doc["permissions"] = permissions;
  doc["cloud_context"] = cloud_context;
  doc["project"] = project;
  return sha256_hex(json::to_string(doc));
}

bool conversation_busy(services::RuntimeServices& services, const std::optional<std::string>& conversation_id) {
  if (!conversation_id) return false;
  std::lock_guard guard(services.run_control.active_runs.lock);
  for (const auto& [id, run] : services.run_control.active_runs.runs) {
    if (run.conversation_id == *conversation_id) return true;
  }
  return false;
}

// The stored reply of an earlier start under the same request id with the same admission; a
// different admission reuses the id. A run stored without an admission is judged by its run
// fingerprint later.
Result<std::optional<json::Object>> early_replay(store::Store::Locked& store, std::string_view client_request_id,
                                                 std::string_view admission) {
  using Out = std::optional<json::Object>;
  KOVRA_TRY(auto stored, stored_admission(store, client_request_id));
  if (!stored) return Out();
  if (*stored != admission) return rpc::service_error("request_id_reused");
  return store::run_by_client_request(store, client_request_id);
}

struct PreparedGrant {
  json::Value project;
  std::optional<std::string> task_folder;  // the folder made for the conversation, to be recorded
  std::optional<std::filesystem::path> folder;  // where the task folder goes
  bool remote = false;                           // relayed from a remote peer
};

// The project, its root, the remembered attachments and where the task folder goes, applied to
// `grant`; one read job. A start relayed from a remote peer remembers only the remote attachments
// and gets no task folder.
Result<PreparedGrant> read_grant(store::Store::Locked& store, const protocol::RunStartParams& params,
                                 protocol::Permissions& grant, std::optional<std::filesystem::path> files) {
  PreparedGrant out;
  KOVRA_TRY(out.project, project_for_run(store, params.conversation_id, params.project_id));
  KOVRA_TRY_VOID(apply_root_to_permissions(grant, out.project));
  KOVRA_TRY(const bool remote, store::submissions::is_remote(store.connection(), params.client_request_id));
  out.remote = remote;
  if (params.conversation_id) {
    KOVRA_TRY(const auto remembered, run_host::conversation_attachments(store, *params.conversation_id, remote));
    std::vector<run_host::RunAttachment> requested;
    for (const auto& a : grant.attachments) requested.push_back({a.path, a.name, a.kind});
    grant.attachments.clear();
    for (auto& a : run_host::run_attachments(requested, remembered)) {
      grant.attachments.push_back(protocol::Attachment{std::move(a.path), std::move(a.name), std::move(a.kind)});
    }
  }
  if (remote || !files) return out;
  std::optional<std::string> recorded;
  if (params.conversation_id) {
    KOVRA_TRY(recorded, store::conversation_folder(store, *params.conversation_id));
  }
  out.folder =
      recorded ? std::filesystem::path(*recorded) : task_title(*files, params.prompt, params.client_request_id);
  return out;
}

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

// What the admission reads of the store before its checks, taken in one read job. Reads whose
// refusal comes later in the checks' order are kept as results and reported at their turn.
struct AdmissionReads {
  std::optional<json::Object> replay;  // an earlier start of the same request: answered as it is
  // Whether any run holds the request id. The run-start gate admits one start at a time, so none
  // can appear before this start writes its own.
  bool request_seen = false;
  PreparedGrant prepared;
  protocol::Permissions grant;
  std::optional<Result<agent_types::settings::Settings>> saved_settings;  // when the start names none
  Result<void> account = ok();
  Result<void> resume = ok();
};

Result<AdmissionReads> read_admission_held(store::Store::Locked& store, const protocol::RunStartParams& params,
                                           std::string_view admission, protocol::Permissions grant,
                                           const std::optional<std::filesystem::path>& files,
                                           const json::Value& binding) {
  AdmissionReads out;
  KOVRA_TRY(out.replay, early_replay(store, params.client_request_id, admission));
  if (out.replay) return out;
  KOVRA_TRY(const auto seen, store::run_by_client_request(store, params.client_request_id));
  out.request_seen = seen.has_value();
  KOVRA_TRY(out.prepared, read_grant(store, params, grant, files));
  out.grant = std::move(grant);
  if (!params.settings) out.saved_settings = store.settings();
  if (params.conversation_id) out.account = check_conversation_account(store, *params.conversation_id, binding);
  if (params.resume_run_id) out.resume = check_resume(store, params.conversation_id, *params.resume_run_id);
  return out;
}

// A read the start makes while it holds the run-start gate.
template <class F>
auto admission_read(const ServicesPtr& services, F read) {
  return store::run_job(services::admission_jobs(*services), store::JobKind::read, std::move(read));
}

// The admission's store reads in one read job, then the task folder on the file system and the
// MCP tools of the grant.
async::Task<Result<AdmissionReads>> read_admission(ServicesPtr services, std::shared_ptr<mcp::McpService> mcp,
                                                   protocol::RunStartParams params,
                                                   std::string admission, protocol::Permissions grant,
                                                   json::Value binding) {
  const auto files = services->run_control.files_directory.get();
  auto read = [params = std::move(params), admission = std::move(admission), grant = std::move(grant), files,
               binding = std::move(binding)](store::Store::Locked& store) {
    return read_admission_held(store, params, admission, grant, files, binding);
  };
  auto reading = admission_read(services, std::move(read));
  auto read_out = co_await std::move(reading);
  if (!read_out || read_out->replay) co_return read_out;
  auto& out = read_out->prepared;
  if (out.folder) out.task_folder = run_host::assign_fresh_folder(read_out->grant, out.project, out.folder, *files);
  if (!out.remote) {
    json::Value listing;
    {
      std::lock_guard guard(mcp->catalog_lock);
      listing = mcp->catalog.list();
    }
    services::grant_mcp_tools(read_out->grant, listing);
  }
  co_return read_out;
}

std::vector<store::Attachment> requested_attachments(const protocol::Permissions& requested) {
  std::vector<store::Attachment> out;
  for (const auto& a : requested.attachments) out.push_back({a.path, a.name, a.kind});
  return out;
}

// The steering and follow-up inputs still waiting on the resumed run move to the new one.
Result<void> take_resume_inputs(store::Store::Locked& store, std::string_view resumed, const store::StartedRun& run) {
  for (const std::string_view kind : {"steer", "follow_up"}) {
    KOVRA_TRY_VOID(store::consume_queued_inputs(store, resumed, kind, run.conversation_id, run.run_id));
  }
  return ok();
}

// The inputs of the resumed run carried over inside a savepoint: a failure takes back only the
// carrying, so the run's rows still commit and the run is settled.
Result<void> carry_resume_inputs(store::Store::Locked& store, std::string_view resumed, const store::StartedRun& run) {
  return store::savepoint(store, "carry_inputs", [&] { return take_resume_inputs(store, resumed, run); });
}

// The run's skills bound with its rows where no project folder must be read first. A binding that
// fails is taken back; the run's engine binds them itself and fails the run as it would have. A
// run with a project binds nothing here.
bool bind_in_savepoint(store::Store::Locked& store, const store::StartedRun& run) {
  auto bound = store::savepoint(store, "bind_skills",
                                [&] { return bind_run_without_project(store, run.conversation_id, run.run_id); });
  return bound && *bound;
}

// The Studio contexts the run's granted MCP tools reach; none before the Studio service is made.
async::Task<Result<json::Value>> gather_studios(ServicesPtr services, std::shared_ptr<studios::StudioService> studios,
                                                std::vector<std::string> mcp_tools) {
  if (!studios) co_return json::Value(json::Array());
  auto gathering = studios::run_studio_context(std::move(studios), std::move(services), std::move(mcp_tools));
  co_return co_await std::move(gathering);
}

// The contexts kept with the run's configuration and one `studio` activity for each, in order.
Result<void> write_studios(store::Store::Locked& store, store::EventFeed& feed, const store::StartedRun& run,
                           const json::Value& studios) {
  KOVRA_TRY_VOID(run_host::set_run_studios(store, run.run_id, studios));
  if (!studios.is_array()) return ok();
  for (const auto& context : studios.as_array()) {
    const auto shown = studios::context_activity(context);
    KOVRA_TRY_VOID(store::record_activity(store, feed, run.conversation_id, run.run_id, "studio", shown.title,
                                          shown.detail));
  }
  return ok();
}

// What the write of a run leaves: its rows, and either its registry entry (the run was announced)
// or why it must be settled instead of launched.
struct Written {
  store::StartedRun started;
  bool bound = false;  // the run's skills are bound too
  std::shared_ptr<EngineOpening> opening;  // what the bound run's engine reads first
  std::optional<services::ActiveRun> entry;
  std::optional<Error> refused;
};

// The rider's writes (the submission of the start), the run's rows, the conversation's work folder
// and `run.started` in one transaction, then the registry entry; the start's lines leave when the
// job ends, after both. A run whose conversation changed account meanwhile, or whose resumed
// inputs cannot move, keeps its rows unannounced.
Result<Written> write_run(store::Store::Locked& store, store::EventFeed& feed, services::RuntimeServices& services,
                          const protocol::RunStartParams& params, std::string_view fingerprint,
                          const store::RunOptions& options, const store::StartExtras& extras,
                          const std::optional<std::string>& task_folder, const json::Value& studios,
                          StartRider* rider) {
  // The Studio contexts were gathered after the busy check and may have taken seconds: another run
  // of the conversation that began meanwhile still keeps this one out.
  if (conversation_busy(services, params.conversation_id)) return Error::coded(kRefused, kConversationBusy);
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  if (rider != nullptr) KOVRA_TRY_VOID(rider->write(store, feed));
  Written out;
  KOVRA_TRY(out.started, store::start_run(store, params.conversation_id, params.client_request_id, fingerprint,
                                          params.prompt, options, extras));
  const auto& started = out.started;
  if (task_folder) {
    KOVRA_TRY_VOID(run_host::remember_conversation_folder(store, started.conversation_id, *task_folder));
  }
  if (params.conversation_id) {
    static const json::Object kNoContext;
    const auto* context = options.cloud_context.if_object();
    const auto binding = desktop_binding(context != nullptr ? *context : kNoContext);
    if (auto ours = check_conversation_account(store, *params.conversation_id, binding); !ours) {
      out.refused.emplace(std::move(ours).error());
    }
  }
  if (!out.refused && params.resume_run_id) {
    if (auto carried = carry_resume_inputs(store, *params.resume_run_id, started); !carried) {
      out.refused.emplace(std::move(carried).error());
    }
  }
  if (!out.refused) {
    // Before the skills are bound: a run's Studios decide which Studio skills it may have.
    KOVRA_TRY_VOID(write_studios(store, feed, started, studios));
    out.bound = bind_in_savepoint(store, started);
    // A failed read leaves the engine to read, and fail, as it would have.
    if (out.bound) {
      if (auto opening = read_engine_opening(store, started.run_id)) out.opening = std::move(*opening);
    }
    KOVRA_TRY_VOID(store::announce_run_started(store, feed, started.conversation_id, started.run_id));
    if (rider != nullptr && rider->written) KOVRA_TRY_VOID(rider->written(store, feed));
  }
  KOVRA_TRY_VOID(tx.commit());
  if (rider != nullptr) rider->committed = true;
  if (out.refused) return out;
  auto entry = register_run(services.run_control.active_runs, started.run_id, started.conversation_id);
  if (!entry) {
    out.refused.emplace(std::move(entry).error());
    return out;
  }
  out.entry = std::move(*entry);
  return out;
}

}  // namespace

bool prompt_acceptable(std::string_view prompt) {
  return !unicode::is_blank(prompt) && unicode::prefix_bytes(prompt, kMaxPromptChars) == prompt.size();
}

std::string admission_fingerprint(const protocol::RunStartParams& params, bool maintenance) {
  json::Object doc;
  doc["request"] = json::Codec<protocol::RunStartParams>::to_value(params);
  doc["maintenance"] = maintenance;
  return sha256_hex(json::to_string(doc));
}

async::Task<Result<json::Value>> run_start(protocol::RunStartParams params,
                                           std::shared_ptr<services::RuntimeServices> services,
                                           std::shared_ptr<const Subsystems> subsystems, bool maintenance,
                                           std::shared_ptr<StartRider> rider) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = services->hosting;
  GatePermit permit(shared);
  if (!permit.taken()) co_return Error::coded(kDeviceBusy);
  if (!prompt_acceptable(params.prompt)) co_return Error::coded(kRefused, kPromptInvalid);
  if (!uuid::is_uuid(params.client_request_id)) co_return Error::coded(kRefused, kRequestIdInvalid);
  const std::string admission = admission_fingerprint(params, maintenance);
  // The account and the generation of the person's MCP tools the run starts under.
  json::Object cloud_context = catalog_context(*subsystems);
  const json::Value binding = desktop_binding(cloud_context);

  auto grant = params.permissions;
  if (grant.revision == 0) grant.revision = 1;
  auto reading = read_admission(services, subsystems->mcp, params, admission, std::move(grant), binding);
  auto reads = co_await std::move(reading);
  if (!reads) co_return reads.error();
  if (reads->replay) co_return json::Value(std::move(*reads->replay));
  auto prepared = std::move(reads->prepared);
  grant = std::move(reads->grant);
  if (auto valid = grant.validate(); !valid) co_return valid.error();
  grant = grant.effective();

  using Settings = agent_types::settings::Settings;
  Result<Settings> settings = params.settings ? Result<Settings>(*params.settings) : std::move(*reads->saved_settings);
  if (!settings) co_return settings.error();
  settings->max_iterations = 0;
  if (auto valid = settings->validate(); !valid) co_return valid.error();
  if (!settings->context_window) co_return Error::coded(kRefused, kContextWindowMissing);

  const bool managed = settings->provider == model_port::kManagedProvider;
  if (managed) {
    auto account = services->credentials.managed_session();
    if (!account) co_return run_host::kovra_credit_required();
    cloud_context["billing_business_id"] = account->business_id;
  }
  if (!reads->account) co_return reads->account.error();
  if (!reads->resume) co_return reads->resume.error();

  const json::Value grant_value = json::Codec<protocol::Permissions>::to_value(grant);
  const json::Value cloud(cloud_context);
  const std::string fingerprint =
      run_fingerprint(params, *settings, grant_value, cloud, prepared.project, maintenance);
  if (reads->request_seen) {
    auto find = [request = params.client_request_id, fingerprint](store::Store::Locked& store) {
      return store::find_run_for_request(store, request, fingerprint);
    };
    auto finding = admission_read(services, std::move(find));
    auto earlier = co_await std::move(finding);
    if (!earlier) co_return earlier.error();
    if (*earlier) co_return json::Value(std::move(**earlier));
  }
  if (conversation_busy(*services, params.conversation_id)) co_return Error::coded(kRefused, kConversationBusy);
  if (auto chosen = store::settings::check_model_choice(*settings); !chosen) co_return chosen.error();
  if (!managed && !services->credentials.api_key(settings->provider)) {
    co_return rpc::service_error("api_key_required");
  }

  auto gathering = gather_studios(services, subsystems->studios, grant.mcp_tools);
  auto studios = co_await std::move(gathering);
  if (!studios) co_return studios.error();

  prepare_model_transport(*services);
  store::RunOptions options{*settings, grant_value, cloud, maintenance};
  store::StartExtras extras{prepared.project, requested_attachments(params.permissions), admission,
                            params.resume_run_id};
  auto write = [services, params, fingerprint, options = std::move(options), extras = std::move(extras),
                folder = prepared.task_folder, studios = std::move(*studios),
                rider](store::Store::Locked& store, store::EventFeed& feed) {
    return write_run(store, feed, *services, params, fingerprint, options, extras, folder, studios, rider.get());
  };
  auto writing = store::run_job(services::admission_jobs(*services), store::JobKind::plain, std::move(write));
  auto written = co_await std::move(writing);
  if (!written) co_return written.error();
  const store::StartedRun started = written->started;
  // From here the run's rows are committed: a failure must not leave it running without a driver.
  if (written->refused) {
    auto settling = settle_orphan(services, started.conversation_id, started.run_id, std::string(kLaunchFailedCode));
    co_await std::move(settling);
    co_return *written->refused;
  }
  LaunchRecord launch{started.run_id, started.conversation_id, *settings, maintenance, written->bound,
                      std::move(written->opening)};
  drive_registered_run(services, std::move(subsystems), std::move(launch), std::move(*written->entry), executor);
  co_return reply(started.run_id, started.conversation_id, "running");
}

}  // namespace kovra::runtime::session

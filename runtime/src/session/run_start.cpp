// The admission of a new run: the checks in their fixed order, the idempotent replays, the run's
// rows in one transaction, and its launch. Progress after the reply reaches the app as events.

#include <cctype>

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::session {
namespace {

// Takes a start request through a one-at-a-time gate, checks it, and either returns the reply of
// an earlier identical request or stores and launches a new run. Two hashes drive the replay: one
// over the request as received, one over the settings and grant after they are resolved. The store
// is locked separately for each read or write, while the gate permit spans the whole admission.
// Once the rows are committed, a failed launch has to settle the run as well as return the error.
Error refusal(std::string_view sentence) { return Error("run_start_refused", std::string(sentence)); }

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. Version and variant digits are not looked at.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

// The one permit of the run-start gate, given back on every path.
class GatePermit {
 public:
  explicit GatePermit(std::shared_ptr<RunHosting> hosting) : hosting_(std::move(hosting)) {
    // The exchange returns the earlier value, so just the caller that flips false to true holds
    // the permit.
    taken_ = !hosting_->admitting.exchange(true);
  }
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit() {
    // A refused caller must not clear the flag, or its exit would open the gate while the holder
    // is still admitting.
    if (taken_) hosting_->admitting.store(false);
  }
  bool taken() const { return taken_; }

 private:
  std::shared_ptr<RunHosting> hosting_;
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
  KOVRA_TRY(auto stmt, store::detail::bound(store.connection(),
                                            "SELECT json_extract(c.payload,'$.admission_fingerprint') FROM runs r "
                                            "JOIN run_configurations c ON c.run_id=r.id WHERE r.client_request_id=?1",
                                            {client_request_id}));
  KOVRA_TRY(const bool row, stmt.step());
  // A run stored without this member yields NULL and counts as having no admission fingerprint,
  // like an unknown request id.
  if (!row || stmt.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Hashes what the run will use: the settings after defaults and adjustments, and the grant in its
// encoded form. The client request id is left out, as it is passed beside this hash when the store
// looks up or starts a run.
std::string run_fingerprint(const protocol::RunStartParams& params, const agent_types::settings::Settings& settings,
                            const json::Value& permissions, bool maintenance) {
  json::Object doc;
  doc["maintenance"] = maintenance;
  doc["resume_run_id"] = json::Codec<std::optional<std::string>>::to_value(params.resume_run_id);
  doc["prompt"] = params.prompt;
  doc["conversation_id"] = json::Codec<std::optional<std::string>>::to_value(params.conversation_id);
  doc["settings"] = settings.to_value();
  doc["permissions"] = permissions;
  doc["cloud_context"] = json::Object();
  doc["project"] = nullptr;
  return sha256_hex(json::to_string(doc));
}

// No id means the run opens a new conversation, which cannot be busy. The registry lock covers
// this scan alone.
bool conversation_busy(services::RuntimeServices& services, const std::optional<std::string>& conversation_id) {
  if (!conversation_id) return false;
  std::lock_guard guard(services.run_control.active_runs.lock);
  for (const auto& [id, run] : services.run_control.active_runs.runs) {
    if (run.conversation_id == *conversation_id) return true;
  }
  return false;
}

struct Admitted {
  std::optional<json::Value> replay;
  store::StartedRun started;
};

}  // namespace

// Counts decoded characters, not bytes, and white space counts too: exactly kMaxPromptChars
// passes, one more fails. An empty or all-blank prompt is refused because no character sets
// `content`.
bool prompt_acceptable(std::string_view prompt) {
  std::size_t count = 0;
  bool content = false;
  std::size_t at = 0;
  while (at < prompt.size()) {
    if (!unicode::is_white_space(unicode::next(prompt, at))) content = true;
    if (++count > kMaxPromptChars) return false;
  }
  return content;
}

// Covers the request before any default is filled in. The hash is compared with stored ones, so
// changing the encoded form makes a repeat of an older request look like a reused id.
std::string admission_fingerprint(const protocol::RunStartParams& params, bool maintenance) {
  json::Object doc;
  doc["request"] = json::Codec<protocol::RunStartParams>::to_value(params);
  doc["maintenance"] = maintenance;
  return sha256_hex(json::to_string(doc));
}

async::Task<Result<json::Value>> run_start(protocol::RunStartParams params,
                                           std::shared_ptr<services::RuntimeServices> services, bool maintenance) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = hosting(*services, executor);
  // Lives until the coroutine returns, across every refusal below. A start arriving meanwhile is
  // refused at once, not queued.
  GatePermit permit(shared);
  if (!permit.taken()) co_return refusal(kDeviceBusy);
  if (!prompt_acceptable(params.prompt)) co_return refusal(kPromptInvalid);
  if (!is_uuid(params.client_request_id)) co_return refusal(kRequestIdInvalid);
  const std::string admission = admission_fingerprint(params, maintenance);

  // Settings sent with the request win; the stored ones are read only without them, and the store
  // lock ends with the lambda.
  auto settings = params.settings ? Result<agent_types::settings::Settings>(*params.settings) : [&] {
    auto guard = services->store->lock();
    return guard.settings();
  }();
  if (!settings) co_return settings.error();
  // Cleared before the run fingerprint is taken, so limits of 5 and 50 give the same run
  // fingerprint.
  settings->max_iterations = 0;
  if (auto valid = settings->validate(); !valid) co_return valid.error();
  if (!settings->context_window) co_return refusal(kContextWindowMissing);
  if (settings->provider == model_port::kManagedProvider && !services->credentials.has_managed_session()) {
    co_return rpc::service_error("kovra_credit_required");
  }

  auto permissions = params.permissions;
  // Revision 0 is raised to 1 before encoding, so the fingerprint and the stored grant carry the
  // same number.
  if (permissions.revision == 0) permissions.revision = 1;
  const json::Value grant = json::Codec<protocol::Permissions>::to_value(permissions);
  const std::string fingerprint = run_fingerprint(params, *settings, grant, maintenance);

  // Admission holds the registry until the launch registered the run, so a second start for the
  // same conversation cannot slip in between the busy check and the registration.
  Admitted admitted;
  {
    auto guard = services->store->lock();
    auto stored = stored_admission(guard, params.client_request_id);
    if (!stored) co_return stored.error();
    // The same request id with different content is an error, not a replay. With nothing stored,
    // the lookup by run fingerprint decides.
    if (*stored && **stored != admission) co_return rpc::service_error("request_id_reused");
    auto earlier = store::find_run_for_request(guard, params.client_request_id, fingerprint);
    if (!earlier) co_return earlier.error();
    // Replays leave before the busy check: a client repeating a request whose run is still active
    // gets its earlier reply, not a refusal.
    if (*earlier) co_return json::Value(std::move(**earlier));
  }
  if (conversation_busy(*services, params.conversation_id)) co_return refusal(kConversationBusy);
  const bool managed = settings->provider == model_port::kManagedProvider;
  // The managed provider is skipped here because its session was already required above.
  if (!managed && !services->credentials.api_key(settings->provider)) {
    co_return rpc::service_error("api_key_required");
  }
  {
    auto guard = services->store->lock();
    store::RunOptions options{*settings, grant, json::Object(), maintenance};
    store::StartExtras extras{json::Value(nullptr), {}, admission, params.resume_run_id};
    auto started = store::start_run(guard, params.conversation_id, params.client_request_id, fingerprint,
                                    params.prompt, options, extras);
    if (!started) co_return started.error();
    admitted.started = std::move(*started);
  }
  LaunchRecord launch{admitted.started.run_id, admitted.started.conversation_id, *settings, maintenance};
  // `launch` has been moved from by the time this fails, so the ids below come from `admitted`.
  if (auto launched = launch_run(services, std::move(launch), executor); !launched) {
    // The rows are committed: without a driver the run would stay running for ever.
    settle_orphan(*services, admitted.started.conversation_id, admitted.started.run_id, kLaunchFailedCode);
    co_return launched.error();
  }
  // The driver was only spawned, so "running" reports the admission and says nothing of the run's
  // outcome.
  co_return reply(admitted.started.run_id, admitted.started.conversation_id, "running");
}

}  // namespace kovra::runtime::session

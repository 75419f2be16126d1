// The checks of a run's continuation and the request that starts it, inside one read job; the
// account checks look at the credentials.

#include "kovra/runtime/session/run_resume.hpp"
#include "kovra/runtime/session/run_start_steps.hpp"

#include "kovra/agent_core/resume_prompt.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/settings.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::session {
namespace {

// Result of load_for_resume for continuation_request. The status has already passed the resumable
// check, and request is known to be a JSON object, though its members may still be missing or of
// another type.
struct StoredRun {
  std::string conversation_id;
  std::string status;
  json::Object request;
};

// The order of the checks decides which error is returned: existence, then generation, then
// status, then the JSON itself. A request with an old generation therefore gets
// resume_request_stale even when the run could not be resumed anyway or its configuration does not
// parse.
Result<StoredRun> load_for_resume(store::Store::Locked& store, const protocol::ResumeRun& resume) {
  auto& db = store.connection();
  KOVRA_TRY(auto stored, store::run_for_resume(db, resume.run_id));
  if (!stored) return Error::coded("not_found", "Query returned no rows");
  StoredRun run{std::move(stored->conversation_id), std::move(stored->status), {}};
  const std::string payload = std::move(stored->configuration);
  KOVRA_TRY(const auto recovery, store::run_recovery::state(db, resume.run_id));
  // A run without a recovery record counts as generation 0, so only a request carrying 0 matches
  // it. With a recorded generation of 2, requests carrying 1 or 3 are both refused as stale.
  const std::uint64_t generation = recovery ? recovery->generation : 0;
  if (generation != resume.generation) return rpc::service_error("resume_request_stale");
  if (!store::run_resumable(run.status)) return rpc::service_error("run_not_resumable");
  KOVRA_TRY(auto parsed, json::parse(payload));
  if (!parsed.is_object()) return Error::coded("json", "Stored run request is not an object");
  run.request = std::move(parsed.as_object());
  return run;
}

// Null means the key is absent. The pointer refers into the object, so it is usable only while
// that object lives unchanged.
const json::Value* member(const json::Object& object, std::string_view name) { return object.if_contains(name); }

// A JSON integer may be held as signed or unsigned, and 42 is accepted in either form. A missing
// value, -1, 42.0 or the string "42" gives nullopt.
std::optional<std::uint64_t> business_id(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// The account the run was started under must still be the one signed in: a run that recorded an
// account identity continues only under that identity.
Result<void> check_account(const json::Object& cloud_context, std::string_view identity) {
  const json::Value context(cloud_context);
  const auto recorded = context_identity(context);
  // A run without a recorded identity passes under any identity; a recorded one does not match an
  // empty identity.
  if (!recorded.empty() && recorded != identity) return rpc::service_error("run_other_account");
  return ok();
}

// The product's own provider bills the business the run was started for; that session must be the
// one signed in now.
Result<void> check_billing(const services::Credentials& credentials, const json::Object& cloud_context,
                           const agent_types::settings::Settings& settings) {
  if (settings.provider != store::settings::kBuiltInProvider) return ok();
  const auto session = credentials.managed_session();
  const auto billed = business_id(member(cloud_context, "billing_business_id"));
  // The order guards both dereferences. No session, no usable billing id and two different ids all
  // end in the same error: billed 42 passes with session business 42 and fails with 43.
  const bool same = session && billed && *billed == session->business_id;
  if (!same) return rpc::service_error("resume_session_required");
  return ok();
}

}  // namespace

// Settings, permissions and project come from the stored configuration, the ids from the resume
// request, and the prompt is a fixed text. The first failing check returns its error before any
// request is built.
Result<protocol::RunStartParams> continuation_request(store::Store::Locked& store,
                                                      const services::Credentials& credentials,
                                                      const protocol::ResumeRun& resume, std::string_view identity) {
  KOVRA_TRY(auto stored, load_for_resume(store, resume));
  // Static, so that the reference below stays valid when the context is missing or not an object.
  // Such a run has no billing id and fails check_billing if it uses the built-in provider.
  static const json::Object kNone;
  const auto* context = member(stored.request, "cloud_context");
  const json::Object& cloud_context = context != nullptr && context->is_object() ? context->as_object() : kNone;
  KOVRA_TRY_VOID(check_account(cloud_context, identity));
  const auto* settings_value = member(stored.request, "settings");
  // Missing settings are passed on as JSON null, which leaves it to from_value to accept or refuse
  // them; the permissions below are treated the same way.
  KOVRA_TRY(auto settings,
            agent_types::settings::Settings::from_value(settings_value ? *settings_value : json::Value()));
  KOVRA_TRY_VOID(check_billing(credentials, cloud_context, settings));
  const auto* permissions_value = member(stored.request, "permissions");
  KOVRA_TRY(auto permissions,
            json::read_value<protocol::Permissions>(permissions_value ? *permissions_value : json::Value()));
  // The other stored permissions carry over, but the continuation starts with an empty attachment
  // list.
  permissions.attachments.clear();

  protocol::RunStartParams request;
  request.conversation_id = std::move(stored.conversation_id);
  request.client_request_id = resume.request_id;
  request.resume_run_id = resume.run_id;
  request.prompt = std::string(agent_core::kResumePrompt);
  request.settings = std::move(settings);
  request.permissions = std::move(permissions);
  const auto* project = member(stored.request, "project");
  // A project that is missing, not an object or without a string id is no error; project_id then
  // just stays unset.
  if (project != nullptr && project->is_object()) {
    const auto* id = project->as_object().if_contains("id");
    if (id != nullptr && id->is_string()) request.project_id = std::string(id->as_string());
  }
  return request;
}

}  // namespace kovra::runtime::session

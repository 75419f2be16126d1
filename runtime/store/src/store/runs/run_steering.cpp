// Changes to a running run that it picks up itself: a grant change (the revision checks and the one
// transaction that expires the run's pending approvals and queues the new grant for the run to
// apply) and a model change (queued as a control input for a running run, written in place for a
// run parked for the runtime, which has no engine to pick an input up).

#include "kovra/runtime/store/run_steering.hpp"

#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/settings.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// A grant change never changes what the person attached to the task: the scope keeps the
// attachments of the grant in force, whatever the request sent.
json::Value scope_with_attachments(const protocol::Permissions& permissions, const json::Value& in_force) {
  json::Value scope = json::Codec<protocol::Permissions>::to_value(permissions);
  const auto* object = in_force.if_object();
  const auto* kept = object != nullptr ? object->if_contains("attachments") : nullptr;
  scope.as_object()["attachments"] = kept != nullptr && kept->is_array() ? *kept : json::Value(json::Array());
  return scope;
}

}  // namespace

Result<void> queue_grant(store::Store::Locked& store, std::string_view run_id, std::uint32_t expected_revision,
                         const protocol::Permissions& permissions) {
  KOVRA_TRY_VOID(permissions.validate());
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  // A run that remote commands started or steered keeps to what those commands were admitted with.
  KOVRA_TRY_VOID(remote::check_run_authority(store.connection(), run_id, permissions.effective().to_value()));
  KOVRA_TRY(const bool pending, store::has_pending_input_kind(store, run_id, "grant"));
  if (pending) return Error::coded("grant_changed", kGrantChanged);
  KOVRA_TRY(const auto in_force, store::run_permissions(store.connection(), run_id));
  const std::uint64_t current = revision_in_force(in_force);
  if (expected_revision != current || permissions.revision != std::uint64_t{expected_revision} + 1) {
    return Error::coded("grant_changed", kGrantChanged);
  }
  KOVRA_TRY_VOID(approvals::expire_pending(store.connection(), run_id));
  agent_types::Grant grant;
  grant.revision = permissions.revision;
  grant.principal = "desktop";
  grant.scope = scope_with_attachments(permissions, in_force);
  // A control input under a fresh id: no remote command or submission can carry it, so it is
  // written as the run journal writes control inputs, inside this transaction.
  const std::string id = uuid::v4();
  const std::string text = json::to_string(grant.to_value());
  const std::string now = store::now_rfc3339();
  KOVRA_TRY_VOID(store::detail::exec(store.connection(),
                                     "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) "
                                     "VALUES(?1,?2,'grant',?3,'pending',?4)",
                                     std::string_view(id), run_id, std::string_view(text), std::string_view(now)));
  return tx.commit();
}

std::uint64_t revision_in_force(const json::Value& permissions) {
  const auto* object = permissions.if_object();
  const auto* revision = object != nullptr ? object->if_contains("revision") : nullptr;
  if (revision == nullptr) return 0;
  if (revision->is_uint64()) return revision->as_uint64();
  if (revision->is_int64() && revision->as_int64() >= 0) return static_cast<std::uint64_t>(revision->as_int64());
  return 0;
}

Result<void> queue_model(store::Store::Locked& store, std::string_view run_id,
                         const agent_types::settings::Settings& settings) {
  const std::string id = uuid::v4();
  const std::string text = settings.to_json();
  const std::string now = store::now_rfc3339();
  return store::detail::exec(store.connection(),
                             "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) "
                             "VALUES(?1,?2,'model',?3,'pending',?4)",
                             std::string_view(id), run_id, std::string_view(text), std::string_view(now));
}

Result<void> apply_settings_to_run(store::Store::Locked& store, std::string_view run_id,
                                   const agent_types::settings::Settings& settings) {
  auto& db = store.connection();
  const std::string text = settings.to_json();
  KOVRA_TRY(auto tx, store.transaction_or_join(sqlite::Begin::immediate));
  KOVRA_TRY_VOID(store::detail::exec(db, "UPDATE runs SET provider=?2,model=?3 WHERE id=?1",
                                     run_id, std::string_view(settings.provider), std::string_view(settings.model)));
  KOVRA_TRY_VOID(store::detail::exec(
      db, "UPDATE run_configurations SET payload=json_set(payload,'$.settings',json(?2)) WHERE run_id=?1",
      run_id, std::string_view(text)));
  KOVRA_TRY_VOID(store::settings::save_settings(store, settings));
  return tx.commit();
}

}  // namespace kovra::runtime::store

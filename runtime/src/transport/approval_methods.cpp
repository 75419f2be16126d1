// approval.resolve, approval.remembered and approval.forget.
//
// A question is answerable while its row is pending and its run is registered: the engine of that
// run is then polling for the answer. An approval may ask to remember the call's needs, for the
// rest of the run's task or for good. The registry is held across the check and the answer, which
// orders an answer against a grant change (which expires the run's questions) and against stops.

#include "kovra/runtime/transport/approval_methods.hpp"

#include <mutex>

#include "kovra/runtime/protocol/approval_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/session/approval_answers.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/transport/params_reader.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

inline constexpr std::string_view kEntryInvalid = "Lượt duyệt đã nhớ không hợp lệ.";
inline constexpr std::size_t kMaxEntryId = 2048;

Result<json::Value> resolve(services::RuntimeServices& services, const protocol::ApprovalResolveParams& params) {
  auto& registry = services.run_control.active_runs;
  std::lock_guard held(registry.lock);
  auto guard = services.store->lock();
  KOVRA_TRY(const auto approval, store::approvals::find(guard.connection(), params.approval_id));
  // Answered already, expired, or its run is gone: no one waits for this answer any more.
  if (!approval || approval->status != "pending" || !registry.runs.contains(approval->run_id)) {
    return rpc::service_error("approval_expired");
  }
  // What the approval remembers is the call's needs; a call without readable needs remembers
  // nothing and its approval still counts.
  const auto needs = params.approved && params.remember ? store::remembered_from_needs(approval->action)
                                                        : std::optional<std::vector<store::Remembered>>();
  const bool for_good = needs && !needs->empty() && params.remember == protocol::Remember::always;
  const bool for_task = needs && !needs->empty() && params.remember == protocol::Remember::task;
  // A full list refuses before the answer is written, so the question stays open and can be
  // answered once without remembering.
  if (for_good) KOVRA_TRY_VOID(store::approvals::remember(guard, *needs));
  KOVRA_TRY_VOID(session::answer_approval(guard, params.approval_id, params.approved));
  if (for_task) services::add_for_task(services.task_approvals, registry, approval->run_id, *needs);
  json::Object reply;
  reply["accepted"] = true;
  return json::Value(std::move(reply));
}

json::Value entries_reply(const std::vector<store::Remembered>& entries) {
  json::Array list;
  for (const auto& entry : entries) {
    protocol::RememberedEntry listed{entry.target.kind, entry.target.id, entry.group};
    list.push_back(json::to_json_value(listed));
  }
  json::Object reply;
  reply["entries"] = std::move(list);
  return json::Value(std::move(reply));
}

Result<json::Value> forget(services::RuntimeServices& services, const protocol::ApprovalForgetParams& params) {
  if (params.entry && (params.entry->id.empty() || params.entry->id.size() > kMaxEntryId)) {
    return Error("remembered_invalid", std::string(kEntryInvalid));
  }
  auto guard = services.store->lock();
  KOVRA_TRY_VOID(store::approvals::forget(guard, params.entry));
  KOVRA_TRY(const auto left, store::approvals::remembered(guard));
  return entries_reply(left);
}

}  // namespace

async::Task<Result<json::Value>> approval_resolve(Context context) {
  auto params = read_params<protocol::ApprovalResolveParams>(context.params);
  if (!params) co_return params.error();
  co_return resolve(*context.services, *params);
}

async::Task<Result<json::Value>> approval_remembered(Context context) {
  auto guard = context.services->store->lock();
  auto entries = store::approvals::remembered(guard);
  if (!entries) co_return entries.error();
  co_return entries_reply(*entries);
}

async::Task<Result<json::Value>> approval_forget(Context context) {
  auto params = read_params<protocol::ApprovalForgetParams>(context.params);
  if (!params) co_return params.error();
  co_return forget(*context.services, *params);
}

}  // namespace kovra::runtime::transport::handlers

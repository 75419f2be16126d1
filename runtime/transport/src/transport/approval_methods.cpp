// approval.resolve, approval.remembered and approval.forget.
//
// A question is answerable while its row is pending, its run is registered and its gate waits for
// the answer. An approval may ask to remember the call's needs, for the rest of the run's task or
// for good. The check, what is remembered for good and the row's new status are one job and one
// transaction, which orders an answer against a grant change (which expires the run's questions),
// against stops and against the run's settlement; the waiting gate gets the answer after it.

#include "kovra/runtime/transport/approval_methods.hpp"

#include <mutex>

#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/protocol/approval_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/approvals.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

inline constexpr std::string_view kEntryInvalid = "Lượt duyệt đã nhớ không hợp lệ.";
inline constexpr std::size_t kMaxEntryId = 2048;

bool registered(services::ActiveRuns& registry, const std::string& run_id) {
  std::lock_guard held(registry.lock);
  return registry.runs.contains(run_id);
}

services::ApprovalAnswer answer_of(const protocol::ApprovalResolveParams& params) {
  if (!params.approved) return services::ApprovalAnswer::rejected;
  if (params.remember == protocol::Remember::task) return services::ApprovalAnswer::approved_for_task;
  if (params.remember == protocol::Remember::always) return services::ApprovalAnswer::approved_always;
  return services::ApprovalAnswer::approved_once;
}

Result<json::Value> resolve(store::Store::Locked& store, services::RuntimeServices& services,
                            const protocol::ApprovalResolveParams& params) {
  auto& registry = services.run_control.active_runs;
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY(const auto approval, store::approvals::find(store.connection(), params.approval_id));
  // Answered already, expired, its run gone, or its gate no longer waiting: no one waits for this
  // answer any more.
  if (!approval || approval->status != "pending" || !registered(registry, approval->run_id) ||
      !services.approval_waiters.contains(params.approval_id)) {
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
  if (for_good) KOVRA_TRY_VOID(store::approvals::remember(store, *needs));
  KOVRA_TRY_VOID(store::approvals::decide(store.connection(), params.approval_id, params.approved));
  // What the answer settles for its waiter commits with it, when the waiter lets it.
  KOVRA_TRY(const bool settled, services.approval_waiters.settle(store, params.approval_id, answer_of(params)));
  KOVRA_TRY_VOID(tx.commit());
  // Taken only once the answer is stored, so a failure leaves the question open and its gate waiting.
  if (auto waiter = services.approval_waiters.take(params.approval_id)) {
    waiter->slot->send(answer_of(params), settled);
  }
  if (for_task) {
    std::lock_guard held(registry.lock);
    services::add_for_task(services.task_approvals, registry, approval->run_id, *needs);
  }
  return flag_reply("accepted", true);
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

bool any_app(const std::vector<store::Remembered>& entries) {
  for (const auto& entry : entries) {
    if (entry.target.kind == protocol::TargetKind::app) return true;
  }
  return false;
}

// The reply, and whether an app approval was remembered before.
struct Forgotten {
  json::Value reply;
  bool had_app = false;
};

Result<Forgotten> forget(store::Store::Locked& store, const std::optional<protocol::RememberedEntry>& entry) {
  KOVRA_TRY(const auto before, store::approvals::remembered(store));
  KOVRA_TRY_VOID(store::approvals::forget(store, entry));
  KOVRA_TRY(const auto left, store::approvals::remembered(store));
  return Forgotten{entries_reply(left), any_app(before)};
}

}  // namespace

async::Task<Result<json::Value>> approval_resolve(Context context) {
  auto params = rpc::read_params<protocol::ApprovalResolveParams>(context.params);
  if (!params) co_return params.error();
  auto services = context.services;
  auto work = [services, p = std::move(*params)](store::Store::Locked& store) { return resolve(store, *services, p); };
  auto resolved = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(work));
  co_return co_await std::move(resolved);
}

async::Task<Result<json::Value>> approval_remembered(Context context) {
  auto read = [](store::Store::Locked& store) -> Result<json::Value> {
    KOVRA_TRY(const auto entries, store::approvals::remembered(store));
    return entries_reply(entries);
  };
  auto listed = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(read));
  co_return co_await std::move(listed);
}

async::Task<Result<json::Value>> approval_forget(Context context) {
  auto params = rpc::read_params<protocol::ApprovalForgetParams>(context.params);
  if (!params) co_return params.error();
  if (params->entry && (params->entry->id.empty() || params->entry->id.size() > kMaxEntryId)) {
    co_return Error::coded("remembered_invalid", kEntryInvalid);
  }
  auto work = [entry = std::move(params->entry)](store::Store::Locked& store) { return forget(store, entry); };
  auto forgetting = store::run_job(services::store_jobs(*context.services), store::JobKind::plain, std::move(work));
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) co_return std::move(forgotten).error();
  // The last app approval kept the screen shared past runs; without it the sharing ends.
  auto releasing = computer::capture_grant::after_forget(context.services, forgotten->had_app);
  if (auto released = co_await std::move(releasing); !released) co_return std::move(released).error();
  co_return std::move(forgotten->reply);
}

}  // namespace kovra::runtime::transport::handlers

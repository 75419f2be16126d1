// Resume receipt reconciliation.

#include "kovra/runtime/model_port/resume_reconciliation.hpp"

#include "kovra/agent_model/receipts.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/run_lookups.hpp"
#include "kovra/runtime/store/run_recovery.hpp"

namespace kovra::runtime::model_port {

namespace {

namespace receipts = agent_model::receipts;

// Gives null both for a value that is not an object and for an absent member, so a malformed
// receipt body needs no check of its own.
const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

// Null and non-string values become an empty view. A filled view points into the JSON value and is
// valid only as long as that value lives.
std::string_view text_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// The interrupted run was a managed run of the account signed in now.
Result<bool> same_account(sqlite::Database& db, std::string_view conversation_id, std::string_view run_id,
                          std::optional<std::uint64_t> session_business) {
  KOVRA_TRY(const auto account, store::run_account(db, conversation_id, run_id));
  // A run of another provider, or no session now, is a plain "no" and not an error, so the resumed
  // run goes on without settling.
  if (!account || account->provider != kManagedProvider || !session_business) return false;
  if (account->business_type != "integer") return false;
  const std::int64_t business = account->business;
  // The sign is checked before the cast, because -1 would turn into 18446744073709551615 and could
  // be compared as if it were a real id.
  return business >= 0 && static_cast<std::uint64_t>(business) == *session_business;
}

// The unresolved operation to settle, when the run qualifies.
Result<std::optional<std::string>> operation_to_settle(store::Store::Locked& store, std::string_view conversation_id,
                                                       std::string_view run_id,
                                                       std::optional<std::uint64_t> session_business) {
  // Account check and lookup share one store job, so the operation is looked up only for a run
  // that has just qualified.
  auto& db = store.connection();
  KOVRA_TRY(const bool qualifies, same_account(db, conversation_id, run_id, session_business));
  if (!qualifies) return std::optional<std::string>();
  return store::model_receipts::latest_unresolved(db, run_id);
}

// The statuses that settle an operation. Anything else, such as "in_progress" or the empty text of
// a missing status, leaves it unresolved.
bool final_status(std::string_view status) {
  return status == "completed" || status == "incomplete" || status == "cancelled" || status == "failed";
}

// The receipt's audit record, or none when the receipt cannot be had or does not settle anything.
async::Task<std::optional<json::Object>> fetch_receipt(const ResumeInputs& in, const std::string& operation_id,
                                                       async::CancellationToken token) {
  const std::optional<receipts::Identity> no_identity;
  auto url = receipts::receipt_url(receipts::Route::managed_receipt, in.target.endpoint, in.target.model.adapter,
                                   operation_id, no_identity, in.target.provider);
  // Two levels: the first test catches a failure to build the address, the second a route that has
  // none for this target.
  if (!url || !*url) co_return std::nullopt;
  auto found = co_await receipts::lookup(**url, in.target.api_key.clone(), token);
  // A cancelled lookup, a failed one and a receipt not found all end the same way: nothing is
  // recorded and the operation stays unresolved.
  if (token.is_cancelled() || !found || found->outcome != receipts::Lookup::Outcome::found) co_return std::nullopt;
  const json::Value& body = found->body;
  const std::string_view id = text_of(member(body, "id"));
  const std::string_view status = text_of(member(body, "status"));
  if (!receipts::valid_id(id) || !final_status(status)) co_return std::nullopt;
  json::Object audit;
  // id and status are views into found's body; the audit stores its own copies, so it can outlive
  // this coroutine.
  audit.emplace("response_id", id);
  audit.emplace("provider_status", status);
  const auto* usage = member(body, "usage");
  // The member is present even when the receipt has no usage, as null, so readers of the event can
  // count on it.
  audit.emplace("usage", usage != nullptr ? *usage : json::Value(nullptr));
  co_return audit;
}

// Marks the operation reconciled and stores the event in one transaction; the line follows the
// commit within the job, so lines keep their sequence order.
Result<void> record_verdict(store::Store::Locked& store, store::EventFeed& feed, std::string_view conversation_id,
                            std::string_view run_id, const std::string& operation_id, json::Object audit) {
  KOVRA_TRY(auto transaction, store.transaction());
  // Copied out first, because the audit itself is moved into the payload below.
  const std::string response_id(audit.at("response_id").as_string());
  KOVRA_TRY(const bool changed,
            store::model_receipts::audit(store.connection(), operation_id, run_id, response_id));
  if (!changed) return ok();  // the transaction rolls back
  json::Object payload;
  payload.emplace("operation_id", operation_id);
  payload.emplace("receipt", std::move(audit));
  KOVRA_TRY_VOID(feed.publish(store, "model.receipt_reconciled", conversation_id, run_id, payload));
  return transaction.commit();
}

}  // namespace

// Works in three steps: a read job finds the operation, the receipt is fetched with no store job
// open, and a second job records it. A missing receipt counts as success; a store failure is
// returned and stops the preparation that called this.
async::Task<Result<void>> reconcile_resumed_run(ResumeInputs in, async::CancellationToken token) {
  // Without a session there is no business id, and same_account then answers false.
  const auto business = in.session ? std::optional<std::uint64_t>(in.session->business_id) : std::nullopt;
  auto find = [conversation = in.conversation_id, run = in.resume_run_id, business](store::Store::Locked& store) {
    return operation_to_settle(store, conversation, run, business);
  };
  auto finding = store::run_job(in.jobs, store::JobKind::read, std::move(find));
  KOVRA_CO_TRY(const auto operation, co_await std::move(finding));
  if (!operation) co_return ok();
  // Unlike a missing receipt, a model the session does not offer is an error for the caller. It is
  // tested only when there is something to settle.
  KOVRA_CO_TRY_VOID(managed_upstream(in.session, in.model));
  auto audit = co_await fetch_receipt(in, *operation, token);
  if (!audit) co_return ok();
  // The lambda is mutable so that it can move its audit out, which means it can do its work only
  // once.
  auto record = [conversation = in.conversation_id, run = in.resume_run_id, operation = *operation,
                 audit = std::move(*audit)](store::Store::Locked& store, store::EventFeed& feed) mutable {
    return record_verdict(store, feed, conversation, run, operation, std::move(audit));
  };
  auto recording = store::run_job(in.jobs, store::JobKind::plain, std::move(record));
  co_return co_await std::move(recording);
}

}  // namespace kovra::runtime::model_port

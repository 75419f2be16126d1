// Approval questions of hosted runs as `approvals` rows, and the answers as the queued inputs the
// engine polls for.

#include "kovra/runtime/session/approval_answers.hpp"

#include "kovra/runtime/store/approvals.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::session {
namespace {

std::string_view text_member(const json::Value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  if (member == nullptr || !member->is_string()) return {};
  return member->get_string();
}

// {"invocation","fingerprint","approved"}, in this order: the form the engine matches.
std::string answer_text(std::string_view invocation, std::string_view fingerprint, bool approved) {
  json::Object answer;
  answer["invocation"] = invocation;
  answer["fingerprint"] = fingerprint;
  answer["approved"] = approved;
  return json::to_string(json::Value(std::move(answer)));
}

}  // namespace

Result<std::string> record_pending_approval(store::Store::Locked& store, const agent_types::Invocation& invocation) {
  return store::approvals::create(store.connection(), invocation.run_id, invocation.to_value());
}

Result<void> answer_approval(store::Store::Locked& store, std::string_view approval_id, bool approved) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction_or_join(sqlite::Begin::immediate));
  KOVRA_TRY(const auto found, store::approvals::find(db, approval_id));
  KOVRA_TRY_VOID(store::approvals::decide(db, approval_id, approved));
  if (!found) return Error("approval_handled", std::string(store::approvals::kHandled));
  const std::string_view invocation = text_member(found->action, "id");
  const std::string_view fingerprint = text_member(found->action, "fingerprint");
  // A row whose action names no call has no one waiting on it; the decision alone is kept.
  if (!invocation.empty()) {
    const std::string id = "approval:" + std::string(invocation);
    const std::string text = answer_text(invocation, fingerprint, approved);
    const std::string now = store::now_rfc3339();
    KOVRA_TRY_VOID(store::detail::exec(db,
                                       "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) "
                                       "VALUES(?1,?2,'approval',?3,'pending',?4)",
                                       std::string_view(id), std::string_view(found->run_id),
                                       std::string_view(text), std::string_view(now)));
  }
  return tx.commit();
}

}  // namespace kovra::runtime::session

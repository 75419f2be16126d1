// Approval rows and the remembered approvals.

#include "kovra/runtime/store/approvals.hpp"

#include <algorithm>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::approvals {

// Asking again for the same action in the same run answers the approval still pending, so a retry
// does not put a second question. Once that row is approved, rejected or expired it no longer
// matches, and the same action gets a new row with a new id.
Result<std::string> create(sqlite::Database& db, std::string_view run_id, const json::Value& action) {
  // This text is both the search key and the stored value. Equal actions match only while they
  // serialize to the same characters.
  const std::string text = json::to_string(action);
  KOVRA_TRY(auto existing, detail::bound(db,
                                         "SELECT id FROM approvals WHERE run_id=?1 AND action=?2 AND status='pending' "
                                         "ORDER BY rowid LIMIT 1",
                                         run_id, std::string_view(text)));
  KOVRA_TRY(const bool found, existing.step());
  if (found) return std::string(existing.column_text(0));
  const std::string id = uuid::v4();
  KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO approvals(id,run_id,action,reason,status) VALUES(?1,?2,?3,?4,'pending')",
                              std::string_view(id), run_id, std::string_view(text), kReason));
  return id;
}

// A missing row is an empty optional, not an error; errors are left for a failing query.
Result<std::optional<Approval>> find(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT run_id,action,status FROM approvals WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Approval>();
  Approval approval{std::string(id), std::string(stmt.column_text(0)), json::Value(), std::string(stmt.column_text(2))};
  // An action that does not read names no call; the caller treats it as answerable by nobody.
  if (auto action = json::parse(stmt.column_text(1))) approval.action = std::move(*action);
  return std::optional<Approval>(std::move(approval));
}

// The status condition lets the first answer win. If one caller approves and another then rejects,
// the second UPDATE changes 0 rows and the approval stays approved.
Result<void> decide(sqlite::Database& db, std::string_view id, bool approved) {
  const std::string_view status = approved ? "approved" : "rejected";
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE approvals SET status=?2 WHERE id=?1 AND status='pending'", id, status));
  // An unknown id also changes 0 rows and gets the same error. The count belongs to the latest
  // change on the connection, so no other write may come between.
  if (db.changes() != 1) return Error::coded("approval_handled", kHandled);
  return ok();
}

// Answered approvals keep their status. A run with nothing pending is a success, which is why the
// change count is not looked at here.
Result<void> expire_pending(sqlite::Database& db, std::string_view run_id) {
  return detail::exec(db, "UPDATE approvals SET status='expired' WHERE run_id=?1 AND status='pending'", run_id);
}

// The whole list lives in one metadata value; a key not written yet reads as an empty list.
Result<std::vector<Remembered>> remembered(Store::Locked& store) {
  KOVRA_TRY(auto text, store.metadata("remembered_approvals"));
  if (!text) return std::vector<Remembered>();
  return remembered_from_text(*text);
}

namespace {

// Replaces the stored list as a whole. Callers must pass the full list they read under the same
// lock, or entries left out are lost.
Result<void> save(Store::Locked& store, const std::vector<Remembered>& entries) {
  const std::string text = remembered_text(entries);
  return detail::exec(store.connection(),
                      "INSERT INTO metadata(key,value) VALUES('remembered_approvals',?1) "
                      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                      std::string_view(text));
}

}  // namespace

Result<void> remember(Store::Locked& store, const std::vector<Remembered>& entries) {
  KOVRA_TRY(auto list, remembered(store));
  for (const auto& entry : entries) {
    // Compared with the growing list, so an entry given twice in one request is added once as
    // well.
    const bool held =
        std::any_of(list.begin(), list.end(), [&](const Remembered& kept) { return same_approval(kept, entry); });
    if (!held) list.push_back(entry);
  }
  // Checked after merging and before saving: with one place left and two new entries, neither is
  // stored. Entries already held take no place.
  if (list.size() > kMaxRemembered) return rpc::service_error("approvals_remembered_full");
  return save(store, list);
}

// Without an entry the list is emptied and saved empty. With one, kind, id and group must all
// match; an entry that matches nothing leaves the list as it was and still succeeds.
Result<void> forget(Store::Locked& store, const std::optional<protocol::RememberedEntry>& entry) {
  KOVRA_TRY(auto entries, remembered(store));
  if (!entry) {
    entries.clear();
  } else {
    std::erase_if(entries, [&](const Remembered& kept) {
      return kept.target.kind == entry->kind && kept.target.id == entry->id && kept.group == entry->group;
    });
  }
  return save(store, entries);
}

}  // namespace kovra::runtime::store::approvals

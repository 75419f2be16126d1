#pragma once
// The person's approvals of tool calls: one `approvals` row per question, pending until it is
// answered, expired or withdrawn; and the list of approvals the runtime remembers (the metadata
// entry 'remembered_approvals').

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/remembered.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::approvals {

inline constexpr std::string_view kReason = "Kiểm tra hành động và phạm vi trước khi đồng ý.";
inline constexpr std::string_view kHandled = "Yêu cầu duyệt đã hết hạn hoặc đã được xử lý.";

struct Approval {
  std::string id;
  std::string run_id;
  json::Value action;
  std::string status;
};

// Inserts a pending approval of `action` for the run and answers its id. A question already
// pending for the same run and action is answered with its own id, so asking again after a
// restart of the wait does not leave two rows for one call.
Result<std::string> create(sqlite::Database& db, std::string_view run_id, const json::Value& action);

// The approval with that id, whatever its status; none when there is none.
Result<std::optional<Approval>> find(sqlite::Database& db, std::string_view id);

// Moves a pending approval to `approved` or `rejected`; one that is not pending (or unknown) fails
// with kHandled and changes nothing.
Result<void> decide(sqlite::Database& db, std::string_view id, bool approved);

// Expires every approval of the run still pending: a question nobody may answer any more (its
// run ended, or its grant changed) is never left waiting.
Result<void> expire_pending(sqlite::Database& db, std::string_view run_id);

// The remembered approvals; an absent entry is the empty list.
Result<std::vector<Remembered>> remembered(Store::Locked& store);

inline constexpr std::size_t kMaxRemembered = 500;

// Appends the entries the list does not hold yet (by target and group; a stored label stays).
// A list that would grow beyond kMaxRemembered fails with the coded "approvals_remembered_full"
// and is left as it was.
Result<void> remember(Store::Locked& store, const std::vector<Remembered>& entries);

// Removes every remembered approval whose target kind, target id and group equal the entry's, or
// all of them without an entry; the others keep their order. The list is written back either way.
Result<void> forget(Store::Locked& store, const std::optional<protocol::RememberedEntry>& entry);

}  // namespace kovra::runtime::store::approvals

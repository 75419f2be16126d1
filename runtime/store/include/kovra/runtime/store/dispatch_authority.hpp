#pragma once
// The last word before a tool call leaves the runtime: inside the transaction that records the
// dispatch, the run must still be running with no stop asked, keep its skill access, have a
// readable task grant, and still be admitted by every remote command it acts for. A successful
// check is kept in the connection's one-slot cache with the change counters it was made under, so
// a run dispatching call after call repeats the statements only after something it depends on was
// written (or any transaction rolled back).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::dispatch_authority {

inline constexpr std::string_view kGrantChanged = "Quyền tác vụ đã thay đổi; hành động chưa được thực hiện.";
inline constexpr std::string_view kGrantChangedName = "GrantChanged";

// The refusal of a call admitted under a task-grant revision the run has moved past.
Error grant_changed();
bool is_grant_changed(const Error& error);

using Snapshot = AuthoritySnapshot;

// The run's authority, inside the caller's transaction. A refusal leaves the slot as it was.
Result<Snapshot> recheck(Store::Locked& store, std::string_view run_id,
                         const Collaborators& collaborators = default_collaborators());

// The same for a call admitted under `expected`: answered from the slot without a transaction
// when nothing moved, else in a transaction of its own; `GrantChanged` when the revision differs.
Result<void> recheck_in_transaction(Store::Locked& store, std::string_view run_id, std::uint32_t expected,
                                    const Collaborators& collaborators = default_collaborators());

}  // namespace kovra::runtime::store::dispatch_authority

#pragma once
// Binding the state database to the app's local workspace and to the account of this start, with
// the one-time history reset the app may ask for. Both run while the start holds the store.

#include <functional>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::workspace {

inline constexpr std::string_view kInvalidIdentity = "Invalid local workspace identity";
inline constexpr std::string_view kIdentityMismatch = "Local workspace identity mismatch";

// Binds the database to `identity` ("workspace:" and a UUID, kept byte for byte); a database bound
// to another identity is refused before anything is written. With `reset`, and only once in a
// database's life, empties the history first, after `report_phase("preparing_workspace")`. One
// transaction: everything or nothing.
Result<void> prepare(Store::Locked& store, std::string_view identity, bool reset,
                     const std::function<void(std::string_view phase)>& report_phase);

// Records the account of this start; when it differs from the last one recorded (or none was),
// resets the account-bound remote state in the same transaction.
Result<void> bind_remote_account(Store::Locked& store, std::string_view account);

}  // namespace kovra::runtime::store::workspace

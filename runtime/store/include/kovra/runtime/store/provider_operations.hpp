#pragma once
// The record of every model call (`model_provider_operations`), written under its stream's id
// before the call is made, and the response identity the provider gives it while it streams.
//
// Every operation runs on the caller's locked connection, inside whatever transaction is open.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// Records the call as started, with the provider that really serves it.
Result<void> record_provider_operation(sqlite::Database& db, std::string_view stream_id, std::string_view run_id,
                                       std::string_view provider, std::string_view model,
                                       std::string_view fingerprint);

// Keeps the first response identity of a started call; whether it was kept (false for another
// identity of the same call, another provider, or a call that is over).
Result<bool> record_response_identity(sqlite::Database& db, std::string_view stream_id, std::string_view provider,
                                      std::string_view response_id);

// A started call whose stream closed without an answer is left unresolved for recovery to settle.
Result<void> leave_operation_unresolved(sqlite::Database& db, std::string_view stream_id);

}  // namespace kovra::runtime::store

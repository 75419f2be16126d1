#pragma once
// The step journal of interactive tool calls: the intent of each step is written before the step
// is sent and its receipt written over it when it comes back, so after a crash the store knows
// which steps were certainly answered and which may have been sent without an answer.
//
// None of these opens a transaction; a caller's transaction covers them. Every failure is the one
// JournalUnavailable error.

#include <cstdint>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::steps {

// Records the intent (state `dispatching`, no receipt).
Result<void> begin(sqlite::Database& db, std::string_view invocation_id, std::uint64_t index,
                   const json::Value& action);
// Writes the receipt over a `dispatching` intent (state `recorded`); exactly one row must change.
Result<void> finish(sqlite::Database& db, std::string_view invocation_id, std::uint64_t index,
                    const json::Value& receipt);
// The invocation's step records in index order: {step_id, index, action, receipt, state, outcome}.
Result<json::Array> read(sqlite::Database& db, std::string_view invocation_id);

}  // namespace kovra::runtime::store::steps

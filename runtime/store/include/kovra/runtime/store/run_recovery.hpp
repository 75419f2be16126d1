#pragma once
// Two durable facts about runs that outlive the process: a stop request, which every later tool
// dispatch of the run respects, and a recovery record that says why the run was parked and how
// many times, so a resume can prove it continues the latest interruption.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::run_recovery {

inline constexpr std::string_view kDispatchNeedsTransaction = "Dispatch admission requires a journal transaction";
inline constexpr std::string_view kNoDispatch = "The run no longer accepts tool dispatch.";

struct RunRecovery {
  std::uint64_t generation = 0;
  std::string code;
  bool needs_confirmation = false;

  // {generation, code, needs_confirmation}
  json::Object to_value() const;
  bool operator==(const RunRecovery&) const = default;
};

Result<void> request_stop(sqlite::Database& db, std::string_view run_id);
Result<bool> stop_requested(sqlite::Database& db, std::string_view run_id);
// The last check before a tool call of the run goes out; needs the dispatch transaction.
Result<std::optional<agent_core::invocation::RejectedBeforeDispatch>> require_dispatchable(sqlite::Database& db,
                                                                                          std::string_view run_id,
                                                                                          bool running);
// Generation 1 on the first park, one more on each later one.
Result<RunRecovery> park(sqlite::Database& db, std::string_view run_id, std::string_view code, bool needs_confirmation);
Result<std::optional<RunRecovery>> state(sqlite::Database& db, std::string_view run_id);

}  // namespace kovra::runtime::store::run_recovery

namespace kovra::runtime::store::model_receipts {

// The run's unresolved provider operation inserted last.
Result<std::optional<std::string>> latest_unresolved(sqlite::Database& db, std::string_view run_id);
// Reconciles an unresolved operation with the response of a receipt; true when exactly one row changed.
Result<bool> audit(sqlite::Database& db, std::string_view operation_id, std::string_view run_id,
                   std::string_view response_id);

}  // namespace kovra::runtime::store::model_receipts

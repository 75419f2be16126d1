#pragma once
// A tool call's row (`tool_invocations`) as the engine's journal reads and moves it around the
// dispatch that `invocations.hpp` owns: its start from `planned` to `validated`, the calls not yet
// settled, what a failed or finished call's result is derived from, and the final move to
// `finalized` with the result and its transcript entry.
//
// Every operation runs on the caller's locked connection, inside whatever transaction is open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::invocations {

// Whether the call is still `planned`.
Result<bool> is_planned(sqlite::Database& db, std::string_view invocation_id);
// Moves a `planned` call to `validated`; false when it was not planned (another start moved it).
Result<bool> validate_planned(sqlite::Database& db, std::string_view invocation_id);

// What the "tool.started" event names of a call.
struct StartedCall {
  std::string run_id;
  std::string call_id;
  std::string tool;
  std::string response_id;
  std::string arguments;  // the stored JSON text
};
Result<std::optional<StartedCall>> started_call(sqlite::Database& db, std::string_view invocation_id);

// The arguments' stored JSON text; no row is the statement layer's no-row error.
Result<std::string> call_arguments(sqlite::Database& db, std::string_view invocation_id);

// A call whose result is being recorded: where it belongs and whether a result already was.
struct FinishingCall {
  std::string conversation_id;
  std::string run_id;
  std::string call_id;
  std::string tool;
  std::string response_id;
  bool recorded = false;
};
Result<std::optional<FinishingCall>> finishing_call(sqlite::Database& db, std::string_view invocation_id);
// The call's final move: `finalized` with its result text and the sequence of its transcript entry.
Result<void> finalize_call(sqlite::Database& db, std::string_view invocation_id, std::string_view result,
                           std::int64_t result_sequence);
// A call refused before anything was sent: its action, if one was prepared and has neither a
// receipt nor step evidence, is marked rejected with `result`.
Result<void> reject_unsent_action(sqlite::Database& db, std::string_view invocation_id, std::string_view result);

// What the journal holds of a call whose execution ended in an error; no row is the statement
// layer's no-row error.
struct FailedCall {
  std::string state;
  std::optional<std::string> result;
  std::string tool;
  std::optional<std::string> metadata;
  bool has_action = false;
  bool has_steps = false;
};
Result<FailedCall> failed_call(sqlite::Database& db, std::string_view invocation_id);

// A call without a recorded result, with its action's receipt when it has one, for reconciliation.
struct UnsettledCall {
  std::string id;
  std::string state;
  std::optional<std::string> result;
  std::optional<std::string> action_status;
  std::optional<std::string> action_result;
  std::optional<std::string> metadata;
  std::string tool;
  bool has_steps = false;
};
// The unsettled calls of the run (of every run for none), in call order.
Result<std::vector<UnsettledCall>> unsettled_calls(sqlite::Database& db, const std::optional<std::string>& run_id);

// A call of the conversation the engine must still settle: one without a result, or whose result
// is uncertain or pending.
struct UnresolvedCall {
  std::string id;
  std::string run_id;
  std::string response_id;
  std::string call_id;
  std::string tool;
  std::string arguments;  // the stored JSON text
  std::optional<std::string> metadata;
  std::string state;
};
// The conversation's unresolved calls, in call order: those without a result, and those whose
// result is uncertain or pending. A run reads them for every model request, so they are read
// through an index of only those calls (kUnresolvedCallsIndex, under kUnresolvedCallCondition),
// never by parsing every result the conversation's calls left. A result that is not valid JSON
// reads as none.
inline constexpr std::string_view kUnresolvedCallsIndex = "invocations_unresolved";
inline constexpr std::string_view kUnresolvedCallCondition =
    "(result_sequence IS NULL OR json_extract(IIF(json_valid(result),result,NULL),'$.outcome') IN "
    "('uncertain','pending'))";
Result<std::vector<UnresolvedCall>> unresolved_calls(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store::invocations

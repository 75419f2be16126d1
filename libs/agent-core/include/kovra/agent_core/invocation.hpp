#pragma once
// The invocation contract every tool call passes: argument checks against the advertised schema,
// the typed failures that carry refusals and unknown outcomes through the engine, the fixed results
// that stand in for them, and the step receipts and execution record folded into a result.
//
// Typed failures travel inside kovra::Error as the engine's typed failures do (failure.hpp):
// `code` is the failure's stable code, `message` its display text, and the type name with the
// type's fields sit in the params, so a caller asks `RejectedBeforeDispatch::from(error)` instead
// of parsing texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::invocation {

// Reads an outcome from its text, or from an object whose only member is one of the texts with a
// null value (the form older journals wrote); anything else fails with the JSON reader's error.
Result<Outcome> outcome_from_value(const json::Value& value);

// A call refused before anything was sent. Display text: the reason.
struct RejectedBeforeDispatch {
  static constexpr std::string_view kType = "RejectedBeforeDispatch";
  std::string code;
  std::string reason;
  json::Value evidence;  // null unless the refusing site has something to show

  Error error() const;
  static std::optional<RejectedBeforeDispatch> from(const Error& error);
  // Outcome rejected; data {outcome, status, executed: false, code, reason}; evidence copied.
  ToolResult result() const;
};

// A run-journal operation about a tool call failed; never turned into a result.
struct JournalUnavailable {
  static constexpr std::string_view kType = "JournalUnavailable";
  static constexpr std::string_view kMessage = "Unable to commit invocation evidence";
  static Error error();
  static bool is(const Error& error) { return failure::is(error, kType); }
};

// A worker told to stop did not confirm within its grace. Display text: the code.
struct WorkerUnconfirmed {
  static constexpr std::string_view kType = "WorkerUnconfirmed";
  static constexpr std::string_view kDeadlineExceeded = "tool_deadline_exceeded";
  static constexpr std::string_view kCancelUnconfirmed = "tool_cancel_unconfirmed";
  std::string code;

  Error error() const;
  static std::optional<WorkerUnconfirmed> from(const Error& error);
};

// A file-system failure of a files-tool operation, kept with its system error so the results
// below can tell a missing file from a refused one.
struct FileSystemError {
  static constexpr std::string_view kType = "FileSystemError";
  std::error_code code;
  std::string message;

  Error error() const;
  static std::optional<FileSystemError> from(const Error& error);
};

// One broken rule of a call's arguments. JSON: {path, rule, expected}.
struct ArgumentViolation {
  std::string path;      // JSON Pointer of the offending value in the arguments
  std::string rule;      // JSON Pointer of the failing keyword in the schema
  json::Value expected;  // always taken from the schema, never from the arguments

  json::Value to_value() const;
  bool operator==(const ArgumentViolation&) const = default;
};

// Arguments that break the advertised schema: 1 to 6 violations in the order found.
struct InvalidArguments {
  static constexpr std::string_view kType = "InvalidArguments";
  static constexpr std::size_t kMaxViolations = 6;
  std::vector<ArgumentViolation> violations;

  // "Invalid tool arguments; no action dispatched: " + {"code":"invalid_arguments","dispatch":false,
  // "violations":[...]}
  std::string display() const;
  Error error() const;
  static std::optional<InvalidArguments> from(const Error& error);
};

// A step sequence longer than its advertised `maxItems`.
struct SequenceLimit {
  static constexpr std::string_view kType = "SequenceLimit";
  std::uint64_t received = 0;
  std::uint64_t limit = 0;

  std::string display() const;
  Error error() const;
  static std::optional<SequenceLimit> from(const Error& error);
  bool operator==(const SequenceLimit&) const = default;
};

// ---- argument validation ----

// The step-count check of schemas marked `"x-kovra-sequence": true`.
std::optional<SequenceLimit> validate_sequence_limit(const json::Value& schema, const json::Value& arguments);

// Nothing when the arguments may be dispatched; else SequenceLimit, InvalidArguments, or the
// schema's own compile failure unchanged.
Result<void> validate_arguments(const agent_types::ToolDefinition& definition, const json::Value& arguments);

// The result that stands in for a call refused for its arguments (any error of validate_arguments).
ToolResult argument_rejection(const Error& error);

// ---- refusals and failure results ----

// The result of a call whose run stopped before its outcome was recorded; `dispatched` tells
// whether dispatch may already have begun.
ToolResult interrupted(bool dispatched, agent_types::Effect effect);

// The result of a call whose worker ended with `error`. Fails only with JournalUnavailable: that
// call then has no recorded result rather than an invented one.
Result<ToolResult> from_execution_error(const Error& error, agent_types::Effect effect);

// A files-tool call refused by its checks before dispatch.
ToolResult file_preflight(const Error& error);
// A files-tool read that failed after dispatch.
ToolResult file_read_failure(const Error& error);
// An observation of a device surface ("browser", "desktop") that returned no evidence.
ToolResult observation_failure(std::string_view source);

// ---- step receipts and execution record ----

inline constexpr std::string_view kInvalidStepEvidence = "Invalid step evidence";
inline constexpr std::string_view kStepEvidenceOutOfOrder = "Step evidence out of order";
inline constexpr std::string_view kStepReceiptMismatch = "Step receipt identity mismatch";
inline constexpr std::string_view kStepEvidenceCode = "step_evidence";

// Folds one evidence entry per attempted step into the result's data. Empty evidence gives the
// result back unchanged.
Result<ToolResult> with_step_receipts(ToolResult result, const std::vector<json::Value>& evidence,
                                      const json::Value& arguments);
// The merge itself; checks every entry before writing anything, so a failure leaves `data` as it was.
Result<void> merge_step_receipts(json::Value& data, const std::vector<json::Value>& evidence,
                                 std::uint64_t total_steps);
// The execution record of an outcome and its data; `source` names the tool. Never fails.
ToolExecution execution(Outcome outcome, const json::Value& data, std::string_view source);
// Derives the execution record when absent, or when steps were merged or the outcome is uncertain.
void normalize(ToolResult& result, std::string_view source);

}  // namespace kovra::agent_core::invocation

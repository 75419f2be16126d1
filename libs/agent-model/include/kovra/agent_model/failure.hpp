#pragma once
// Failed model calls: the provider-neutral issue of a failure, read from an HTTP error body, an
// error frame inside a stream, or a transport fault, and the typed failures a call ends with.
//
// A typed failure travels as one kovra::Error whose params carry its type name (agent_core's
// failure::make) and its fields, so readers test the type and never parse the message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/recovery.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_model::failure {

// The provider-neutral issues are the engine's own, so a failure keeps its meaning across the port.
using ProviderIssue = agent_core::recovery::ProviderIssue;

enum class FailureKind : std::uint8_t { context_overflow, connection, provider_rejected, output_incomplete };

enum class TimeoutPhase : std::uint8_t { response_headers, response_read };

std::string_view name(ProviderIssue issue);
std::string_view stable_code(ProviderIssue issue);
FailureKind kind_of(ProviderIssue issue);
std::string_view name(FailureKind kind);
std::string_view name(TimeoutPhase phase);

inline constexpr std::string_view kProviderFailure = "ProviderFailure";
inline constexpr std::string_view kContextOverflow = "ContextOverflow";
// The refusal of the hosted-tool capability checks; its code is the error's code.
inline constexpr std::string_view kCapabilityFailure = "CapabilityFailure";
// An HTTP error status from the provider, with the body the client captured.
inline constexpr std::string_view kProviderStatus = "ProviderStatus";

inline constexpr std::string_view kContextOverflowMessage = "Provider từ chối vì vượt context window.";

struct ProviderFailure {
  std::optional<std::string> receipt_id;
  std::optional<TimeoutPhase> transport_timeout;
  FailureKind kind = FailureKind::connection;
  std::uint32_t attempts = 1;
  std::optional<std::string> request_id;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::string> code;
  std::optional<std::string> error_type;
  ProviderIssue issue = ProviderIssue::connection;

  Error to_error() const;
  static std::optional<ProviderFailure> from_error(const Error& error);
  bool operator==(const ProviderFailure&) const = default;
};

// "Model provider: <code>" plus " (HTTP <status>)" when the status is known.
std::string provider_message(ProviderIssue issue, std::optional<std::uint16_t> status);

Error context_overflow();
bool is_context_overflow(const Error& error);
Error capability_failure(std::string code);

// The reading of one provider error body or frame.
struct ProtocolFailure {
  std::optional<std::string> code;
  std::optional<std::string> error_type;
  std::optional<std::string> request_id;
  std::optional<std::uint16_t> status;
  bool mid_stream = false;
  ProviderIssue issue = ProviderIssue::request_rejected;

  static ProtocolFailure from_response(std::string_view provider, std::optional<std::uint16_t> status,
                                       const json::Value& body, bool mid_stream);
  static std::optional<ProtocolFailure> from_frame(std::string_view provider, const json::Value& frame,
                                                   bool mid_stream);
  bool operator==(const ProtocolFailure&) const = default;
};

// Exact, case-sensitive lookup of a provider error code, type or status word.
std::optional<ProviderIssue> issue_of_code(std::string_view text);

Error hosted_failure(ProtocolFailure failure);

// An HTTP error status answered by the provider, as the provider client reports it.
Error provider_status(std::uint16_t status, std::string body);

// The failure of a call whose request the client could not complete: an error status with its
// body, or a transport fault (whose time-out phase is kept).
Error classify_provider_error(std::string_view provider, const Error& client_error);

// How a caller may react to the failure of a call.
FailureKind failure_kind(const Error& error);
// The failure as a JSON object that travels with the failure of the run.
json::Object failure_diagnostic(const Error& error);
// True for a transient rate limit worth another attempt.
bool retryable_rejection(const Error& error);

// The failure as the engine records a failed model call: its kind, display text and diagnostic.
Error engine_failure(const Error& error);

// A failed call as the engine's model failure: a ModelFailure as it is, a provider's failure (which
// the model port hands on as the model layer made it) through engine_failure; none for anything
// else.
std::optional<agent_types::ModelFailure> model_failure_view(const Error& error);

}  // namespace kovra::agent_model::failure

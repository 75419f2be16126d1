// The typed failures of a model call and their names.

#include <array>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"

namespace kovra::agent_model::failure {

namespace {

// Holds the name tables for failures and converts typed failures to Errors and back.
// ProviderFailure::to_error writes enum values as their names, and from_error finds each name in
// the same table and turns its position back into the enum value. Both directions therefore depend
// on the tables standing in enum order. The remaining functions build or recognise the other
// tagged errors of a model call.
struct IssueRow {
  std::string_view name;
  std::string_view code;
  FailureKind kind;
};

// Indexed by the numeric value of ProviderIssue, without a bounds check, so a new issue needs its
// row at the matching position. Codes aren't unique: connection and outcome_unknown share
// model_response_uncertain, so an issue can be recovered from its name but not from its code.
constexpr std::array<IssueRow, 15> kIssues = {{
    {"credit_exhausted", "provider_credit_exhausted", FailureKind::provider_rejected},
    {"billing_required", "provider_billing_required", FailureKind::provider_rejected},
    {"spending_limit", "provider_spending_limit", FailureKind::provider_rejected},
    {"quota_exhausted", "provider_quota_exhausted", FailureKind::provider_rejected},
    {"rate_limited", "provider_rate_limited", FailureKind::provider_rejected},
    {"authentication", "provider_authentication_failed", FailureKind::provider_rejected},
    {"access_denied", "provider_access_denied", FailureKind::provider_rejected},
    {"model_unavailable", "provider_model_unavailable", FailureKind::provider_rejected},
    {"configuration", "managed_model_unavailable", FailureKind::provider_rejected},
    {"request_rejected", "provider_request_rejected", FailureKind::provider_rejected},
    {"service_unavailable", "provider_service_unavailable", FailureKind::connection},
    {"connection", "model_response_uncertain", FailureKind::connection},
    {"outcome_unknown", "model_response_uncertain", FailureKind::connection},
    {"output_incomplete", "provider_response_incomplete", FailureKind::output_incomplete},
    {"context_overflow", "context_overflow", FailureKind::provider_rejected},
}};

// Position is the value of FailureKind; reordering would change both the names written and the
// values read back.
constexpr std::array<std::string_view, 4> kKinds = {"context_overflow", "connection", "provider_rejected",
                                                    "output_incomplete"};
// The same rule holds for TimeoutPhase.
constexpr std::array<std::string_view, 2> kPhases = {"response_headers", "response_read"};

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// A missing field, a null and a value of another type all give nullopt, which undoes the nulls
// written by text_or_null.
std::optional<std::string> text_field(const Error& error, std::string_view name) {
  const auto* v = agent_core::failure::field(error, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The inverse of the name functions: the index of the matching entry becomes the enum value.
// Unknown text gives nullopt instead of a default.
template <class E, std::size_t N>
std::optional<E> enum_field(const Error& error, std::string_view name, const std::array<std::string_view, N>& names) {
  const auto text = text_field(error, name);
  if (!text) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Copies the name column into the plain array that enum_field expects; the size must follow that
// of kIssues.
std::array<std::string_view, 15> issue_names() {
  std::array<std::string_view, 15> out{};
  for (std::size_t i = 0; i < kIssues.size(); ++i) out[i] = kIssues[i].name;
  return out;
}

}  // namespace

std::string_view name(ProviderIssue issue) { return kIssues[static_cast<std::size_t>(issue)].name; }
std::string_view stable_code(ProviderIssue issue) { return kIssues[static_cast<std::size_t>(issue)].code; }
FailureKind kind_of(ProviderIssue issue) { return kIssues[static_cast<std::size_t>(issue)].kind; }
std::string_view name(FailureKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view name(TimeoutPhase phase) { return kPhases[static_cast<std::size_t>(phase)]; }

// For rate_limited and 429 this gives "Model provider: provider_rate_limited (HTTP 429)". No text
// from the provider enters the message.
std::string provider_message(ProviderIssue issue, std::optional<std::uint16_t> status) {
  std::string out = "Model provider: ";
  out += stable_code(issue);
  if (status) out += " (HTTP " + std::to_string(*status) + ")";
  return out;
}

// The Error's own code is the stable code of the issue, while the word the provider sent goes into
// the "code" field. Field names must match those read in from_error.
Error ProviderFailure::to_error() const {
  json::Object fields;
  fields.emplace("receipt_id", text_or_null(receipt_id));
  fields.emplace("transport_timeout", transport_timeout ? json::Value(name(*transport_timeout)) : json::Value(nullptr));
  fields.emplace("kind", name(kind));
  fields.emplace("attempts", attempts);
  fields.emplace("request_id", text_or_null(request_id));
  fields.emplace("status", status ? json::Value(*status) : json::Value(nullptr));
  fields.emplace("code", text_or_null(code));
  fields.emplace("error_type", text_or_null(error_type));
  fields.emplace("issue", name(issue));
  return agent_core::failure::make(kProviderFailure, std::string(stable_code(issue)), message, std::move(fields));
}

std::optional<ProviderFailure> ProviderFailure::from_error(const Error& error) {
  if (!agent_core::failure::is(error, kProviderFailure)) return std::nullopt;
  ProviderFailure out;
  const auto kind = enum_field<FailureKind>(error, "kind", kKinds);
  const auto issue = enum_field<ProviderIssue>(error, "issue", issue_names());
  // Kind and issue are required, and an unknown name in either makes the whole error unreadable.
  // The other fields are optional and keep their defaults when absent.
  if (!kind || !issue) return std::nullopt;
  out.kind = *kind;
  out.issue = *issue;
  out.receipt_id = text_field(error, "receipt_id");
  out.transport_timeout = enum_field<TimeoutPhase>(error, "transport_timeout", kPhases);
  if (const auto* a = agent_core::failure::field(error, "attempts"); a && a->is_number()) {
    out.attempts = a->to_number<std::uint32_t>();
  }
  out.request_id = text_field(error, "request_id");
  out.message = error.message;
  if (const auto* s = agent_core::failure::field(error, "status"); s && s->is_number()) {
    out.status = s->to_number<std::uint16_t>();
  }
  out.code = text_field(error, "code");
  out.error_type = text_field(error, "error_type");
  return out;
}

// Carries no fields, so it is recognised by its tag alone and from_error returns nullopt for it.
Error context_overflow() {
  return agent_core::failure::make(kContextOverflow, "context_overflow", std::string(kContextOverflowMessage));
}

bool is_context_overflow(const Error& error) { return agent_core::failure::is(error, kContextOverflow); }

Error capability_failure(std::string code) {
  // Copied before code is moved from in the next statement; the code doubles as the message.
  std::string message = code;
  return agent_core::failure::make(kCapabilityFailure, std::move(code), std::move(message));
}

// Keeps the raw answer for classify_provider_error, which reads the "status" and "body" fields
// back. The body stays out of the message, which names only the status.
Error provider_status(std::uint16_t status, std::string body) {
  json::Object fields{{"status", status}, {"body", std::move(body)}};
  return agent_core::failure::make(kProviderStatus, "provider_http_status",
                                   "The provider answered with HTTP " + std::to_string(status) + ".",
                                   std::move(fields));
}

}  // namespace kovra::agent_model::failure

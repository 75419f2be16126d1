// Readers of a failed call's error for code outside the model layer.

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"

namespace kovra::agent_model::failure {

namespace {

// Sorts an Error from a model call into a kind, describes it as JSON, judges whether a rejection
// may be retried, and converts it for the engine. failure_kind is the base: failure_diagnostic
// reports its answer, and engine_failure combines both into a ModelFailure.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

// Errors not recognised here, including a provider failure whose fields can't be read back, count
// as connection.
FailureKind failure_kind(const Error& error) {
  if (is_context_overflow(error)) return FailureKind::context_overflow;
  if (agent_core::failure::is(error, kCapabilityFailure)) return FailureKind::provider_rejected;
  if (const auto pf = ProviderFailure::from_error(error)) return pf->kind;
  return FailureKind::connection;
}

json::Object failure_diagnostic(const Error& error) {
  json::Object out;
  out.emplace("kind", name(failure_kind(error)));
  if (agent_core::failure::is(error, kCapabilityFailure)) {
    out.emplace("provider_code", error.code);
    return out;
  }
  const auto pf = ProviderFailure::from_error(error);
  if (!pf) return out;
  // Absent values are written as null so that the keys stay present; only transport_timeout is
  // left out.
  out.emplace("http_status", pf->status ? json::Value(*pf->status) : json::Value(nullptr));
  out.emplace("provider_code", optional_text(pf->code));
  out.emplace("provider_error_type", optional_text(pf->error_type));
  out.emplace("provider_issue", name(pf->issue));
  out.emplace("attempts", pf->attempts);
  out.emplace("model_request_id", optional_text(pf->request_id));
  out.emplace("provider_receipt_id", optional_text(pf->receipt_id));
  if (pf->transport_timeout) out.emplace("transport_timeout", name(*pf->transport_timeout));
  return out;
}

bool retryable_rejection(const Error& error) {
  const auto pf = ProviderFailure::from_error(error);
  if (!pf || pf->kind != FailureKind::provider_rejected || pf->issue != ProviderIssue::rate_limited) return false;
  if (pf->status != 429) return false;
  // A code hides the type: too_many_requests with type rate_limit_error gives false. So does a
  // bare 429 with neither word.
  const std::optional<std::string>& word = pf->code ? pf->code : pf->error_type;
  return word == "rate_limit_error" || word == "rate_limit_exceeded" || word == "desktop_inference_busy";
}

Error engine_failure(const Error& error) {
  using agent_types::ModelFailureKind;
  agent_types::ModelFailure out;
  switch (failure_kind(error)) {
    case FailureKind::context_overflow: out.kind = ModelFailureKind::ContextOverflow; break;
    case FailureKind::connection: out.kind = ModelFailureKind::Connection; break;
    case FailureKind::provider_rejected: out.kind = ModelFailureKind::ProviderRejected; break;
    case FailureKind::output_incomplete: out.kind = ModelFailureKind::OutputIncomplete; break;
  }
  out.message = error.message;
  out.diagnostic = failure_diagnostic(error);
  return agent_core::failure::to_error(out);
}

// Unlike failure_kind, this doesn't default to connection: an error that is neither a model
// failure nor a readable provider failure gives nullopt.
std::optional<agent_types::ModelFailure> model_failure_view(const Error& error) {
  if (auto model = agent_core::failure::as_model_failure(error)) return model;
  if (!ProviderFailure::from_error(error)) return std::nullopt;
  return agent_core::failure::as_model_failure(engine_failure(error));
}

}  // namespace kovra::agent_model::failure

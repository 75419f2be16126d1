// Reading provider error bodies, error frames and transport faults into one provider issue.

#include <algorithm>
#include <unordered_map>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/ascii.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_model::failure {

namespace {

using PI = ProviderIssue;

// Reduces an HTTP error body, a stream error frame or a transport fault to one ProviderIssue and
// wraps it in an Error. classify_provider_error takes client errors and from_frame takes stream
// events; both hand provider answers to from_response. That function looks up the body's code and
// type in this table, lets known message phrases correct the finding, and falls back on the HTTP
// status if nothing matched. hosted_failure then builds the Error. Lookups are exact and
// case-sensitive, which is why some words are listed in two spellings.
const std::unordered_map<std::string_view, ProviderIssue>& code_table() {
  static const std::unordered_map<std::string_view, ProviderIssue> table = {
      {"insufficient_balance", PI::credit_exhausted},
      {"insufficient_credits", PI::credit_exhausted},
      {"credit_balance_exhausted", PI::credit_exhausted},
      {"billing_error", PI::billing_required},
      {"payment_required", PI::billing_required},
      {"billing_not_active", PI::billing_required},
      {"subscription_required", PI::billing_required},
      {"spend_limit_exceeded", PI::spending_limit},
      {"billing_hard_limit_reached", PI::spending_limit},
      {"project_spend_limit_exceeded", PI::spending_limit},
      {"organization_spend_limit_exceeded", PI::spending_limit},
      {"quota_exceeded", PI::quota_exhausted},
      {"insufficient_quota", PI::quota_exhausted},
      {"RESOURCE_EXHAUSTED", PI::quota_exhausted},
      {"resource_exhausted", PI::quota_exhausted},
      {"organization_usage_limit_exceeded", PI::quota_exhausted},
      {"rate_limited", PI::rate_limited},
      {"rate_limit_error", PI::rate_limited},
      {"too_many_requests", PI::rate_limited},
      {"rate_limit_exceeded", PI::rate_limited},
      {"desktop_inference_busy", PI::rate_limited},
      {"authentication", PI::authentication},
      {"invalid_api_key", PI::authentication},
      {"UNAUTHENTICATED", PI::authentication},
      {"authentication_error", PI::authentication},
      {"permission_error", PI::access_denied},
      {"permission_denied", PI::access_denied},
      {"PERMISSION_DENIED", PI::access_denied},
      {"model_not_entitled", PI::access_denied},
      {"unknown_model", PI::model_unavailable},
      {"model_not_found", PI::model_unavailable},
      {"not_found_error", PI::model_unavailable},
      {"desktop_billing_not_ready", PI::configuration},
      {"model_catalog_unavailable", PI::configuration},
      {"managed_inference_not_configured", PI::configuration},
      {"desktop_receipt_encryption_unavailable", PI::configuration},
      {"invalid_request", PI::request_rejected},
      {"stream_required", PI::request_rejected},
      {"INVALID_ARGUMENT", PI::request_rejected},
      {"failed_precondition", PI::request_rejected},
      {"FAILED_PRECONDITION", PI::request_rejected},
      {"request_id_required", PI::request_rejected},
      {"invalid_request_error", PI::request_rejected},
      {"invalid_output_budget", PI::request_rejected},
      {"web_search_not_enabled", PI::request_rejected},
      {"request_payload_changed", PI::request_rejected},
      {"invalid_response_request", PI::request_rejected},
      {"unsupported_response_fields", PI::request_rejected},
      {"INTERNAL", PI::service_unavailable},
      {"api_error", PI::service_unavailable},
      {"UNAVAILABLE", PI::service_unavailable},
      {"server_error", PI::service_unavailable},
      {"timeout_error", PI::service_unavailable},
      {"overloaded_error", PI::service_unavailable},
      {"managed_backend_unreachable", PI::service_unavailable},
      {"response_outcome_unresolved", PI::outcome_unknown},
      {"managed_inference_unresolved", PI::outcome_unknown},
      {"response_receipt_unavailable", PI::outcome_unknown},
      {"content_filter", PI::output_incomplete},
      {"response_incomplete", PI::output_incomplete},
      {"context_length_exceeded", PI::context_overflow},
      {"context_window_exceeded", PI::context_overflow},
  };
  return table;
}

// Quota exhaustion belongs to this group, plain rate limiting doesn't. An empty optional compares
// unequal to every issue and gives false.
bool is_billing(std::optional<ProviderIssue> k) {
  return k == PI::credit_exhausted || k == PI::billing_required || k == PI::spending_limit ||
         k == PI::quota_exhausted;
}

// The pointer refers into v and is valid only as long as v is. A value that isn't an object is
// treated like a missing member.
const json::Value* member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(name);
}

// A missing member and one of another type both read as empty text, so callers that must tell them
// apart use member. The view points into v.
std::string_view string_member(const json::Value& v, std::string_view name) {
  const auto* m = member(v, name);
  if (m == nullptr || !m->is_string()) return {};
  return m->get_string();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A status from an integer `code` member: only 400 to 599 count.
std::optional<std::uint16_t> status_of_code(const json::Value* code) {
  // A code given as text, such as "429", yields no status here; it is looked up as a word instead.
  if (code == nullptr) return std::nullopt;
  if (code->is_int64() && code->get_int64() >= 400 && code->get_int64() <= 599) {
    return static_cast<std::uint16_t>(code->get_int64());
  }
  if (code->is_uint64() && code->get_uint64() >= 400 && code->get_uint64() <= 599) {
    return static_cast<std::uint16_t>(code->get_uint64());
  }
  return std::nullopt;
}

// Lets the wording of a message override k, the issue found so far. Without a status, or with a
// message over 8192 bytes, k is returned unchanged. The phrases must be written in lower case,
// because they are compared with the lowered message.
std::optional<ProviderIssue> message_checks(std::string_view provider, std::optional<std::uint16_t> status,
                                            std::string_view message, std::optional<ProviderIssue> k) {
  if (!status || message.size() > 8192) return k;
  const std::string m = ascii::to_lower(message);
  auto context_check = [&] {
    if (contains(m, "prompt is too long") || contains(m, "input is too long") ||
        contains(m, "maximum context length")) {
      return std::optional<ProviderIssue>(PI::context_overflow);
    }
    return k;
  };
  // A 403 would otherwise end as access_denied; these phrases show that the account has run out of
  // credit.
  if (provider == "xai" && *status == 403) {
    if (contains(m, "doesn't have any credits") || contains(m, "does not have any credits"))
      return PI::credit_exhausted;
    return k;
  }
  // The credit phrase is tested before the context phrases, so it wins if a message holds both.
  if (provider == "anthropic" && *status == 400) {
    if (contains(m, "credit balance is too low")) return PI::credit_exhausted;
    return context_check();
  }
  if (*status == 400 || *status == 413 || *status == 422) return context_check();
  return k;
}

// Used only when neither words nor message text settled the issue. With no status, a failure in
// mid-stream leaves the outcome unknown, while an earlier one counts as rejected. Statuses not
// listed split by range: 529 gives service_unavailable, 404 gives request_rejected.
ProviderIssue status_fallback(std::string_view provider, std::optional<std::uint16_t> status, bool mid_stream) {
  if (!status) return mid_stream ? PI::outcome_unknown : PI::request_rejected;
  switch (*status) {
    case 401: return PI::authentication;
    case 402: return provider == "deepseek" ? PI::credit_exhausted : PI::billing_required;
    case 403: return PI::access_denied;
    case 429: return PI::rate_limited;
    default: return *status >= 500 && *status <= 599 ? PI::service_unavailable : PI::request_rejected;
  }
}

}  // namespace

std::optional<ProviderIssue> issue_of_code(std::string_view text) {
  const auto& table = code_table();
  const auto it = table.find(text);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Weighs four sources in turn: code and type words, message text, a provider-specific override,
// and the status. A null body is fine: every lookup comes back empty and the status alone decides.
ProtocolFailure ProtocolFailure::from_response(std::string_view provider, std::optional<std::uint16_t> status,
                                               const json::Value& body, bool mid_stream) {
  const json::Value* inner = member(body, "error");
  // Reads the nested error object when there is one, otherwise the body itself, so both wrapped
  // and flat errors work.
  const json::Value& e = inner != nullptr && inner->is_object() ? *inner : body;
  // A status passed by the caller wins over one in the body.
  if (!status) status = status_of_code(member(e, "code"));
  const std::string_view c = string_member(e, "code");
  std::string_view t = string_member(e, "type");
  // Some bodies carry the word in status instead of type. With {"code": 429, "status":
  // "RESOURCE_EXHAUSTED"}, the status becomes 429, c stays empty because code is a number, and kt
  // becomes quota_exhausted.
  if (const auto* type = member(e, "type"); type == nullptr || !type->is_string()) t = string_member(e, "status");
  const auto kc = issue_of_code(c);
  const auto kt = issue_of_code(t);

  std::optional<ProviderIssue> k;
  // A billing type gives way only to a billing code. Type insufficient_quota with code
  // rate_limit_exceeded therefore stays quota_exhausted and isn't taken for a passing rate limit.
  if (is_billing(kt)) {
    k = is_billing(kc) ? kc : kt;
  } else if (!kt) {
    k = kc;
  } else {
    // The code is preferred as the more specific word unless it is unknown or merely says
    // request_rejected. Type invalid_request_error with code context_length_exceeded gives
    // context_overflow.
    k = (kc == PI::request_rejected || !kc) ? kt : kc;
  }
  // request_rejected says little, so a telling status replaces it: invalid_request_error with HTTP
  // 401 ends as authentication through the fallback below.
  if (k == PI::request_rejected && status &&
      (*status == 401 || *status == 402 || *status == 403 || *status == 429 || (*status >= 500 && *status <= 599))) {
    k.reset();
  }
  // Has to run before the fallback, which would fill k from the status, and after the reset, so
  // that a phrase can still settle an issue just cleared.
  k = message_checks(provider, status, string_member(e, "message"), k);
  if (provider == "openrouter") {
    if (const auto* metadata = member(e, "metadata");
        metadata && string_member(*metadata, "limit_source") == "openrouter_in_flight_budget") {
      // Overrides whatever was found before, including a billing issue.
      k = PI::rate_limited;
    }
  }
  if (!k) k = status_fallback(provider, status, mid_stream);

  ProtocolFailure out;
  // Only words known to the table are kept; unknown provider text doesn't travel on in the
  // failure.
  if (kc) out.code = std::string(c);
  if (kt) out.error_type = std::string(t);
  if (const std::string_view id = string_member(e, "request_id"); uuid::reads_as_uuid(id)) {
    out.request_id = std::string(id);
  }
  out.status = status;
  out.mid_stream = mid_stream;
  out.issue = *k;
  return out;
}

// nullopt means that the frame reports no error and the caller can treat it as ordinary data.
std::optional<ProtocolFailure> ProtocolFailure::from_frame(std::string_view provider, const json::Value& frame,
                                                           bool mid_stream) {
  const std::string_view type = string_member(frame, "type");
  if (type == "error") {
    std::optional<std::uint16_t> status;
    // Values that don't fit 16 bits are ignored, and from_response may then still find a status in
    // the error's code.
    if (const auto* s = member(frame, "http_status")) {
      if (s->is_int64() && s->get_int64() >= 0 && s->get_int64() < 65536)
        status = static_cast<std::uint16_t>(s->get_int64());
      if (s->is_uint64() && s->get_uint64() < 65536) status = static_cast<std::uint16_t>(s->get_uint64());
    }
    return from_response(provider, status, frame, mid_stream);
  }
  if (type == "response.failed") {
    const auto* response = member(frame, "response");
    // This event always counts as mid-stream, whatever the caller passed. If response is missing,
    // the null body leads to outcome_unknown.
    return from_response(provider, std::nullopt, response ? *response : json::Value(nullptr), true);
  }
  if (const auto* error = member(frame, "error"); error && error->is_object()) {
    return from_response(provider, std::nullopt, frame, mid_stream);
  }
  return std::nullopt;
}

// An overflow before any output becomes the dedicated context_overflow error; one in mid-stream
// stays a ProviderFailure of kind provider_rejected. The provider's request id is stored as
// receipt_id, and request_id is left unset here.
Error hosted_failure(ProtocolFailure failure) {
  if (!failure.mid_stream && failure.issue == PI::context_overflow) return context_overflow();
  ProviderFailure out;
  out.message = provider_message(failure.issue, failure.status);
  out.receipt_id = std::move(failure.request_id);
  out.attempts = 1;
  // Must agree with the kind column of kIssues, which kind_of reads.
  out.kind = failure.issue == PI::output_incomplete ? FailureKind::output_incomplete
             : (failure.issue == PI::service_unavailable || failure.issue == PI::connection ||
                failure.issue == PI::outcome_unknown)
                 ? FailureKind::connection
                 : FailureKind::provider_rejected;
  out.status = failure.status;
  out.code = std::move(failure.code);
  out.error_type = std::move(failure.error_type);
  out.issue = failure.issue;
  return out.to_error();
}

Error classify_provider_error(std::string_view provider, const Error& client_error) {
  if (agent_core::failure::is(client_error, kProviderStatus)) {
    std::optional<std::uint16_t> status;
    if (const auto* s = agent_core::failure::field(client_error, "status"); s && s->is_number()) {
      status = s->to_number<std::uint16_t>();
    }
    // A body that is empty or isn't JSON stays null, so an HTML page sent with HTTP 502 still
    // gives service_unavailable.
    json::Value body(nullptr);
    if (const auto* b = agent_core::failure::field(client_error, "body");
        b && b->is_string() && !b->get_string().empty()) {
      auto parsed = json::parse(std::string_view(b->get_string()));
      if (parsed) body = std::move(parsed).value();
    }
    return hosted_failure(ProtocolFailure::from_response(provider, status, body, false));
  }
  // Every other client error counts as a connection failure without a status. The phase, where
  // known, only adds which timeout it was.
  ProviderFailure out;
  out.issue = PI::connection;
  out.kind = FailureKind::connection;
  out.message = provider_message(PI::connection, std::nullopt);
  if (const auto info = http::as_http_failure(client_error); info && info->phase) {
    if (*info->phase == http::Phase::response_headers) out.transport_timeout = TimeoutPhase::response_headers;
    if (*info->phase == http::Phase::response_read) out.transport_timeout = TimeoutPhase::response_read;
  }
  return out.to_error();
}

}  // namespace kovra::agent_model::failure

/*
 * Builds the errors used for recovery, recognises them again by their kind, and turns an error
 * into a short code that says what a wait is for. wait_code makes the main decision: it tests the
 * kinds defined for recovery first, then looks for a model failure, and leaves rejected requests
 * to provider_rejection_code. A provider issue named in the diagnostic is translated through
 * parallel tables indexed by enum value. model_fingerprint stands apart and hashes the inputs of a
 * model request.
 */
#include "kovra/agent_core/recovery.hpp"

#include <boost/json.hpp>

#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::recovery {

namespace {

// Indexed by the numeric value of SummaryIssue, as is kIssueCodes, so both must follow the order
// of the enum; the compiler does not notice a swap. These names are also stored in the error and
// matched again by summary_issue.
constexpr std::array<std::string_view, 5> kIssueNames = {"Truncated", "InvalidFormat", "TooLarge", "Connection",
                                                         "InputOverflow"};
constexpr std::array<std::string_view, 5> kIssueCodes = {"summary_output_incomplete", "summary_invalid_format",
                                                         "summary_budget_exceeded", "summary_connection_interrupted",
                                                         "summary_input_overflow"};

constexpr std::array<std::string_view, kProviderIssueCount> kProviderIssueNames = {
    "credit_exhausted",  "billing_required",  "spending_limit",      "quota_exhausted", "rate_limited",
    "authentication",    "access_denied",     "model_unavailable",   "configuration",   "request_rejected",
    "service_unavailable", "connection",      "outcome_unknown",     "output_incomplete", "context_overflow"};
// Runs parallel to kProviderIssueNames. The codes are not unique: connection and outcome_unknown
// both give model_response_uncertain, so a code cannot be mapped back to its issue.
constexpr std::array<std::string_view, kProviderIssueCount> kProviderIssueCodes = {
    "provider_credit_exhausted",      "provider_billing_required",  "provider_spending_limit",
    "provider_quota_exhausted",       "provider_rate_limited",      "provider_authentication_failed",
    "provider_access_denied",         "provider_model_unavailable", "managed_model_unavailable",
    "provider_request_rejected",      "provider_service_unavailable", "model_response_uncertain",
    "model_response_uncertain",       "provider_response_incomplete", "context_overflow"};

// The view points into the JSON value and is valid only while that value lives unchanged. A null
// pointer or a value that is not a string gives an empty view, which equals none of the issue
// names.
std::string_view text_of(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return {};
  const auto& s = v->get_string();
  return {s.data(), s.size()};
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; other characters, line breaks
// included, pass unchanged.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string_view name(SummaryIssue issue) { return kIssueNames[static_cast<std::size_t>(issue)]; }

std::string_view code(SummaryIssue issue) { return kIssueCodes[static_cast<std::size_t>(issue)]; }

Error summary_failure(SummaryIssue issue, std::string detail) {
  json::Object fields;
  // Stores the name, not the enum number, because summary_issue finds the issue again by comparing
  // names.
  fields.emplace("issue", boost::json::string_view(name(issue).data(), name(issue).size()));
  return failure::make(kSummaryFailure, std::string(code(issue)), std::move(detail), std::move(fields));
}

// Yields nothing for another kind of error, and also for a summary failure whose issue field is
// absent or not in the table.
std::optional<SummaryIssue> summary_issue(const Error& error) {
  if (!failure::is(error, kSummaryFailure)) return std::nullopt;
  const auto issue = text_of(failure::field(error, "issue"));
  for (std::size_t i = 0; i < kIssueNames.size(); ++i) {
    if (kIssueNames[i] == issue) return static_cast<SummaryIssue>(i);
  }
  return std::nullopt;
}

Error exhausted(ExhaustedCase which) {
  return failure::make(kExhausted, std::string(which.code), std::string(which.detail));
}

Error review_parked() { return failure::make(kReviewParked, "review_required", std::string(kReviewParkedText)); }

Error run_panicked() { return failure::make(kRunPanicked, "runtime_internal_error", std::string(kRunPanickedText)); }

bool is_exhausted(const Error& error) { return failure::is(error, kExhausted); }
bool is_review_parked(const Error& error) { return failure::is(error, kReviewParked); }
bool is_run_panicked(const Error& error) { return failure::is(error, kRunPanicked); }

// A summary failure appears as SummaryFailure { issue: TooLarge, detail: "..." }. One whose issue
// cannot be recovered matches no branch and falls through to its plain message.
std::string debug(const Error& error) {
  std::string out;
  if (auto issue = summary_issue(error)) {
    out = "SummaryFailure { issue: ";
    out += name(*issue);
    out += ", detail: ";
    append_quoted(out, error.message);
    out += " }";
  } else if (is_exhausted(error)) {
    out = "Exhausted { code: ";
    append_quoted(out, error.code);
    out += ", detail: ";
    append_quoted(out, error.message);
    out += " }";
  } else if (is_review_parked(error)) {
    out = "ReviewParked";
  } else if (is_run_panicked(error)) {
    out = "RunPanicked";
  } else {
    out = error.message;
  }
  return out;
}

// The argument only selects the overload by type; its value is ignored.
std::span<const std::string_view> enum_names(ProviderIssue) { return kProviderIssueNames; }

std::string_view code(ProviderIssue issue) { return kProviderIssueCodes[static_cast<std::size_t>(issue)]; }

// An absent, non-string or unknown name gives no value, which lets callers fall back to the
// failure kind or the HTTP status.
std::optional<ProviderIssue> provider_issue(const json::Value& diagnostic) {
  if (!diagnostic.is_object()) return std::nullopt;
  const auto* member = diagnostic.get_object().if_contains("provider_issue");
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto named = text_of(member);
  for (std::size_t i = 0; i < kProviderIssueNames.size(); ++i) {
    if (kProviderIssueNames[i] == named) return static_cast<ProviderIssue>(i);
  }
  return std::nullopt;
}

// The order of the tests decides the result: the recovery kinds come first, and an error that is
// neither one of them nor a model failure gives runtime_recovery_required.
std::string_view wait_code(const Error& error) {
  if (is_exhausted(error)) {
    // Returns the text of the constant rather than error.code, so the view does not depend on the
    // lifetime of the error.
    if (error.code == kResponseEmpty.code) return kResponseEmpty.code;
    if (error.code == kResponseOutputIncomplete.code) return kResponseOutputIncomplete.code;
    return "runtime_recovery_required";
  }
  if (failure::is(error, kSummaryFailure)) return "context_recovery_required";
  if (is_run_panicked(error)) return "runtime_internal_error";
  const auto model = failure::as_model_failure(error);
  if (!model) return "runtime_recovery_required";
  // Tested before the diagnostic, so a provider issue named there cannot change the code of a
  // cancelled call.
  if (model->kind == failure::ModelFailureKind::Cancelled) return "model_outcome_unknown";
  // A named issue outranks the failure kind: a ContextOverflow failure whose diagnostic says
  // "rate_limited" gives provider_rate_limited, not context_recovery_required.
  if (auto issue = provider_issue(model->diagnostic)) return code(*issue);
  switch (model->kind) {
    case failure::ModelFailureKind::ContextOverflow:
      return "context_recovery_required";
    case failure::ModelFailureKind::Connection:
      return "model_outcome_unknown";
    case failure::ModelFailureKind::ProviderRejected:
      return provider_rejection_code(model->diagnostic);
    case failure::ModelFailureKind::OutputIncomplete:
      return "response_output_incomplete";
    case failure::ModelFailureKind::Cancelled:
      break;
  }
  return "model_outcome_unknown";
}

// Uses the most specific evidence first: a named issue, then the provider's code together with the
// HTTP status, then the status alone. With none of them the answer is provider_request_rejected.
std::string_view provider_rejection_code(const json::Value& diagnostic) {
  if (auto issue = provider_issue(diagnostic)) return code(*issue);
  std::optional<std::uint64_t> status;
  std::optional<std::string_view> provider_code;
  if (diagnostic.is_object()) {
    const auto& o = diagnostic.get_object();
    if (const auto* s = o.if_contains("http_status")) {
      // Boost.JSON holds an integer as signed or unsigned, so both forms are accepted; a negative
      // or non-integer status counts as absent.
      if (s->is_uint64()) status = s->get_uint64();
      else if (s->is_int64() && s->get_int64() >= 0) status = static_cast<std::uint64_t>(s->get_int64());
    }
    if (const auto* c = o.if_contains("provider_code"); c != nullptr && c->is_string()) provider_code = text_of(c);
  }
  auto is_one_of = [](std::string_view c, std::initializer_list<std::string_view> list) {
    for (auto item : list) {
      if (c == item) return true;
    }
    return false;
  };
  if (provider_code) {
    const auto c = *provider_code;
    // Comparing an empty optional with a number is false, so an absent status simply passes these
    // tests.
    if (status == 402u) return "provider_quota_exhausted";
    // Stands before the status tests below, so 429 with "insufficient_quota" means exhausted
    // quota, while 429 with an unlisted code is only temporary.
    if (is_one_of(c, {"subscription_required", "insufficient_credits", "insufficient_quota"}))
      return "provider_quota_exhausted";
    // Also outranks the lists that follow: 403 with "model_catalog_unavailable" gives
    // provider_access_denied.
    if (status == 401u || status == 403u) return "provider_access_denied";
    if (is_one_of(c, {"invalid_api_key", "permission_denied", "model_not_entitled", "authentication_error"}))
      return "provider_access_denied";
    if (is_one_of(c, {"desktop_billing_not_ready", "model_catalog_unavailable", "managed_inference_not_configured",
                      "desktop_receipt_encryption_unavailable"}))
      return "managed_model_unavailable";
    if (status == 429u) return "provider_temporarily_unavailable";
    return "provider_request_rejected";
  }
  if (!status) return "provider_request_rejected";
  if (*status == 402) return "provider_quota_exhausted";
  if (*status == 401 || *status == 403) return "provider_access_denied";
  if (*status == 429) return "provider_temporarily_unavailable";
  return "provider_request_rejected";
}

// Streams one JSON array, [settings,system,[messages],[tools]], straight into the hash without
// building the text first. With no messages or tools and the system text hi, it ends in
// ,"hi",[],[]]. Order and separators are part of the hashed bytes, so changing them changes the
// fingerprint of the same inputs.
Result<std::string> model_fingerprint(const agent_types::settings::Settings& settings, std::string_view system,
                                      const std::vector<agent_types::context::Message>& messages,
                                      const std::vector<agent_types::ToolDefinition>& tools) {
  Sha256 digest;
  digest.write("[");
  settings.to_json(digest);
  digest.write(",");
  {
    // Writes the system text as a JSON string, so quotes inside it cannot be confused with the
    // array's own punctuation. The writer's scope closes before raw bytes go to the digest again.
    json::Writer w(digest);
    w.string(system);
  }
  digest.write(",[");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i != 0) digest.write(",");
    messages[i].to_json(digest);
  }
  digest.write("],[");
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i != 0) digest.write(",");
    tools[i].to_json(digest);
  }
  digest.write("]]");
  return digest.finish_hex();
}

}  // namespace kovra::agent_core::recovery

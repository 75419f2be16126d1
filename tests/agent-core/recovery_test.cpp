// Recovery codes of failed runs and provider rejections, and the model request fingerprint.

#include <gtest/gtest.h>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core {
namespace {

using failure::ModelFailure;
using failure::ModelFailureKind;

// Builds a diagnostic object in the order given. emplace does not overwrite, so if a name were
// repeated the first value would stay.
json::Value diag(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return o;
}

// Goes through failure::to_error so that the result carries the typed model failure and not just
// its code. Without a diagnostic the failure holds null, which leaves the kind alone to decide.
Error model(ModelFailureKind kind, json::Value diagnostic = json::Value()) {
  return failure::to_error(failure::ModelFailure{kind, "model failed", std::move(diagnostic)});
}

// wait_code turns any failure that stops a run into the code the run waits under. The cases cover
// recovery's own failures, ordinary errors, and typed model failures, where the kind and the
// provider's diagnostic compete.
TEST(WaitCode, EveryKindOfFailure) {
  struct Case {
    const char* what;
    Error failure;
    std::string_view code;
  };
  // Precedence among model failures: Cancelled wins over everything, then a known provider issue,
  // then the kind, with a rejection decided by its status. So rate_limited together with status
  // 402 gives provider_rate_limited, although 402 alone would mean an exhausted quota. An issue
  // that is unknown or not a string counts as absent: "weather" with 401 falls through to
  // provider_access_denied. An error that merely bears the code "model_failure" has no type and
  // gets the general recovery code.
  const std::vector<Case> cases = {
      {"exhausted empty", recovery::exhausted(recovery::kResponseEmpty), "response_empty"},
      {"exhausted incomplete", recovery::exhausted(recovery::kResponseOutputIncomplete), "response_output_incomplete"},
      {"summary failure", recovery::summary_failure(recovery::SummaryIssue::TooLarge, "too big"),
       "context_recovery_required"},
      {"panic", recovery::run_panicked(), "runtime_internal_error"},
      {"plain failure", failure::run_cancelled(), "runtime_recovery_required"},
      {"agent refusal",
       Error::coded("agent_not_available", "The parent may no longer give work to that agent."),
       "runtime_recovery_required"},
      {"review parked", recovery::review_parked(), "runtime_recovery_required"},
      {"a failure that only carries the model failure's code",
       Error::coded("model_failure", "looks like one but has no type"),
       "runtime_recovery_required"},
      {"cancelled", model(ModelFailureKind::Cancelled), "model_outcome_unknown"},
      {"cancelled beats a provider issue",
       model(ModelFailureKind::Cancelled, diag({{"provider_issue", "rate_limited"}})), "model_outcome_unknown"},
      {"provider issue beats the status",
       model(ModelFailureKind::ProviderRejected, diag({{"provider_issue", "rate_limited"}, {"http_status", 402}})),
       "provider_rate_limited"},
      {"overflow", model(ModelFailureKind::ContextOverflow), "context_recovery_required"},
      {"overflow named by the provider",
       model(ModelFailureKind::ContextOverflow, diag({{"provider_issue", "context_overflow"}})), "context_overflow"},
      {"connection", model(ModelFailureKind::Connection), "model_outcome_unknown"},
      {"connection issue", model(ModelFailureKind::Connection, diag({{"provider_issue", "connection"}})),
       "model_response_uncertain"},
      {"outcome unknown issue", model(ModelFailureKind::Connection, diag({{"provider_issue", "outcome_unknown"}})),
       "model_response_uncertain"},
      {"configuration issue",
       model(ModelFailureKind::ProviderRejected, diag({{"provider_issue", "configuration"}})),
       "managed_model_unavailable"},
      {"unknown issue ignored",
       model(ModelFailureKind::ProviderRejected, diag({{"provider_issue", "weather"}, {"http_status", 401}})),
       "provider_access_denied"},
      {"issue that is not a string ignored",
       model(ModelFailureKind::OutputIncomplete, diag({{"provider_issue", 3}})), "response_output_incomplete"},
      {"rejected by status", model(ModelFailureKind::ProviderRejected, diag({{"http_status", 429}})),
       "provider_temporarily_unavailable"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recovery::wait_code(c.failure), c.code);
  }
}

// Checks how a rejection is classified from its raw diagnostic when the provider gives an HTTP
// status, a code of its own, both or neither.
TEST(ProviderRejectionCode, StatusAndProviderCodeRules) {
  struct Case {
    const char* what;
    json::Value diagnostic;
    std::string_view code;
  };
  // The order of the rules matters where two of them match. Status 402 beats an access code such
  // as invalid_api_key, and insufficient_quota beats 403, but 403 beats the managed codes. A
  // managed code does win over a plain 500, and 429 still decides when the code is unknown. Only a
  // non-negative integer counts as a status: "429", 429.0 and -429 are ignored and end in
  // provider_request_rejected. A bad code does not spoil a good status, so 401 with the number 7
  // still means access denied.
  const std::vector<Case> cases = {
      {"402 is checked first", diag({{"http_status", 402}, {"provider_code", "invalid_api_key"}}),
       "provider_quota_exhausted"},
      {"quota codes before 401/403", diag({{"http_status", 403}, {"provider_code", "insufficient_quota"}}),
       "provider_quota_exhausted"},
      {"subscription", diag({{"provider_code", "subscription_required"}}), "provider_quota_exhausted"},
      {"credits", diag({{"provider_code", "insufficient_credits"}}), "provider_quota_exhausted"},
      {"403 before managed codes", diag({{"http_status", 403}, {"provider_code", "desktop_billing_not_ready"}}),
       "provider_access_denied"},
      {"401 with any code", diag({{"http_status", 401}, {"provider_code", "x"}}), "provider_access_denied"},
      {"access codes", diag({{"provider_code", "model_not_entitled"}}), "provider_access_denied"},
      {"authentication code", diag({{"provider_code", "authentication_error"}}), "provider_access_denied"},
      {"managed codes", diag({{"http_status", 500}, {"provider_code", "managed_inference_not_configured"}}),
       "managed_model_unavailable"},
      {"receipt encryption", diag({{"provider_code", "desktop_receipt_encryption_unavailable"}}),
       "managed_model_unavailable"},
      {"429 with an unknown code", diag({{"http_status", 429}, {"provider_code", "slow_down"}}),
       "provider_temporarily_unavailable"},
      {"unknown code alone", diag({{"provider_code", "odd"}}), "provider_request_rejected"},
      {"500 without a code", diag({{"http_status", 500}}), "provider_request_rejected"},
      {"402 without a code", diag({{"http_status", 402}}), "provider_quota_exhausted"},
      {"403 without a code", diag({{"http_status", 403}}), "provider_access_denied"},
      {"429 without a code", diag({{"http_status", 429}}), "provider_temporarily_unavailable"},
      {"status as a string is absent", diag({{"http_status", "429"}}), "provider_request_rejected"},
      {"status as a float is absent", diag({{"http_status", 429.0}}), "provider_request_rejected"},
      {"negative status is absent", diag({{"http_status", -429}}), "provider_request_rejected"},
      {"code that is not a string is absent", diag({{"http_status", 401}, {"provider_code", 7}}),
       "provider_access_denied"},
      {"codes compare exactly", diag({{"provider_code", "Invalid_API_Key"}}), "provider_request_rejected"},
      {"provider issue first", diag({{"provider_issue", "billing_required"}, {"http_status", 429}}),
       "provider_billing_required"},
      {"null diagnostic", json::Value(), "provider_request_rejected"},
      {"string diagnostic", json::Value("429"), "provider_request_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A diagnostic that is null or a bare string must give the general rejection code here and not
    // throw, because the function takes whatever the failure carries.
    EXPECT_EQ(recovery::provider_rejection_code(c.diagnostic), c.code);
  }
}

// Lists each issue name beside its code. Several codes differ from the issue's name, and
// connection and outcome_unknown share one because in both cases it is uncertain whether the model
// answered.
TEST(ProviderRejectionCode, EveryProviderIssueHasItsCode) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"credit_exhausted", "provider_credit_exhausted"},
      {"billing_required", "provider_billing_required"},
      {"spending_limit", "provider_spending_limit"},
      {"quota_exhausted", "provider_quota_exhausted"},
      {"rate_limited", "provider_rate_limited"},
      {"authentication", "provider_authentication_failed"},
      {"access_denied", "provider_access_denied"},
      {"model_unavailable", "provider_model_unavailable"},
      {"configuration", "managed_model_unavailable"},
      {"request_rejected", "provider_request_rejected"},
      {"service_unavailable", "provider_service_unavailable"},
      {"connection", "model_response_uncertain"},
      {"outcome_unknown", "model_response_uncertain"},
      {"output_incomplete", "provider_response_incomplete"},
      {"context_overflow", "context_overflow"},
  };
  // Ties the table to the library's own count: if an issue is added there and the count rises,
  // this fails until a row is added here.
  ASSERT_EQ(table.size(), recovery::kProviderIssueCount);
  for (const auto& [issue, code] : table) {
    SCOPED_TRACE(issue);
    // The view is converted by hand, pointer and length, into the string view type that Boost.JSON
    // takes.
    auto d = diag({{"provider_issue", json::Value(boost::json::string_view(issue.data(), issue.size()))}});
    EXPECT_EQ(recovery::provider_rejection_code(d), code);
    // Both entry points must agree, so a run rejected with a known issue waits under the same code
    // that the direct lookup gives.
    EXPECT_EQ(recovery::wait_code(model(ModelFailureKind::ProviderRejected, d)), code);
  }
}

// The message is the text for people, while debug() shows the variant and its fields.
TEST(FailureTypes, DisplayTextsAndDebugForms) {
  auto summary = recovery::summary_failure(recovery::SummaryIssue::Truncated, "cut");
  EXPECT_EQ(summary.message, "cut");
  // The error's own code depends on the issue and is not the code the run waits under: Truncated
  // gives summary_output_incomplete here, while the summary failure in the WaitCode test maps to
  // context_recovery_required.
  EXPECT_EQ(summary.code, "summary_output_incomplete");
  EXPECT_EQ(recovery::debug(summary), R"(SummaryFailure { issue: Truncated, detail: "cut" })");

  auto exhausted = recovery::exhausted(recovery::kResponseEmpty);
  EXPECT_EQ(exhausted.message, "Repeated empty model response; journal preserved");
  // The detail repeats the message, and both strings are quoted in the debug form. ReviewParked
  // has no fields, so its form below is just the name.
  EXPECT_EQ(recovery::debug(exhausted),
            R"(Exhausted { code: "response_empty", detail: "Repeated empty model response; journal preserved" })");

  EXPECT_EQ(recovery::review_parked().message, "Run parked for review");
  EXPECT_EQ(recovery::debug(recovery::review_parked()), "ReviewParked");
  EXPECT_EQ(recovery::run_panicked().message, "Runtime task failed unexpectedly");
  EXPECT_TRUE(recovery::is_review_parked(recovery::review_parked()));
  EXPECT_FALSE(recovery::is_review_parked(recovery::run_panicked()));
  // The text is the same as that of a parked run, yet the answer is no: recognition rests on the
  // error's type, so another component cannot produce a parked run by reusing the words.
  EXPECT_FALSE(
      recovery::is_review_parked(Error::coded("review_required", "Run parked for review")));
}

// The fingerprint must be equal for equal requests and differ when any part changes. Settings,
// system text, messages and tool order are varied one at a time against a common base, so a
// failure points to the part that was left out of the digest.
TEST(ModelFingerprint, ChangesWithEveryPartOfTheRequest) {
  agent_types::settings::Settings settings;
  settings.model = "m";
  std::vector<agent_types::context::Message> messages = {
      agent_types::context::Message::from_text("user", "hello")};
  agent_types::ToolDefinition a;
  a.id = "a";
  a.version = 1;
  a.schema = json::Object();
  a.timeout_ms = 1;
  // A copy that differs only in its id, so swapping the two later changes nothing but the order of
  // the tools.
  agent_types::ToolDefinition b = a;
  b.id = "b";

  auto base = recovery::model_fingerprint(settings, "sys", messages, {a, b});
  // Fatal because base is dereferenced by all the comparisons that follow.
  ASSERT_TRUE(base);
  // A SHA-256 digest has 32 bytes, written as 64 hexadecimal characters.
  EXPECT_EQ(base->size(), 64u);
  // A second call with the same input must give the same digest, or a repeated request could not
  // be recognised.
  EXPECT_EQ(*base, *recovery::model_fingerprint(settings, "sys", messages, {a, b}));

  auto other_settings = settings;
  other_settings.max_output_tokens = 1000;
  // Changed on a copy, so the original list stays valid for the other comparisons. One added
  // character is enough to alter the digest.
  auto other_messages = messages;
  other_messages[0] = agent_types::context::Message::from_text("user", "hello!");
  EXPECT_NE(*base, *recovery::model_fingerprint(other_settings, "sys", messages, {a, b}));
  EXPECT_NE(*base, *recovery::model_fingerprint(settings, "sys!", messages, {a, b}));
  EXPECT_NE(*base, *recovery::model_fingerprint(settings, "sys", other_messages, {a, b}));
  // The same two tools in reverse order count as a different request, so callers must keep the
  // order stable if they want equal fingerprints.
  EXPECT_NE(*base, *recovery::model_fingerprint(settings, "sys", messages, {b, a}));

  // The digest is over exactly [settings,"",[],[]].
  std::string text = "[" + settings.to_json() + ",\"\",[],[]]";
  EXPECT_EQ(*recovery::model_fingerprint(settings, "", {}, {}), sha256_hex(text));
}

}  // namespace
}  // namespace kovra::agent_core

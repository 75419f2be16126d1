#include <gtest/gtest.h>

#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/agent_core/failure.hpp"

namespace kovra::agent_model::failure {
namespace {

using PI = ProviderIssue;
using Status = std::optional<std::uint16_t>;
using Text = std::optional<std::string>;

json::Value parse(std::string_view text) {
  if (text.empty()) return json::Value(nullptr);
  return *json::parse(text);
}

TEST(Failure, ErrorBodiesClassify) {
  struct Case {
    const char* provider;
    Status status;
    const char* body;
    bool mid_stream;
    PI issue;
    Status found_status;
    Text code;
    Text type;
    Text request_id = std::nullopt;
  };
  const std::string long_body = R"({"error":{"message":")" + std::string(8193, 'a') + R"(prompt is too long"}})";
  const std::vector<Case> cases = {
      {"openai", 429, "", false, PI::rate_limited, 429, {}, {}},
      {"openai",
       401,
       R"({"error":{"type":"invalid_request_error"}})",
       false,
       PI::authentication,
       401,
       {},
       "invalid_request_error"},
      {"openai", 400, R"({"error":{"code":"insufficient_quota","type":"rate_limit_error"}})", false,
       PI::quota_exhausted, 400, "insufficient_quota", "rate_limit_error"},
      {"openai", 400, R"({"error":{"type":"insufficient_quota","code":"rate_limit_exceeded"}})", false,
       PI::quota_exhausted, 400, "rate_limit_exceeded", "insufficient_quota"},
      {"openai", 400, R"({"error":{"type":"insufficient_quota","code":"payment_required"}})", false,
       PI::billing_required, 400, "payment_required", "insufficient_quota"},
      {"gemini",
       {},
       R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})",
       false,
       PI::quota_exhausted,
       429,
       {},
       "RESOURCE_EXHAUSTED"},
      {"gemini", {}, R"({"error":{"code":200}})", false, PI::request_rejected, {}, {}, {}},
      {"gemini", {}, R"({"error":{"code":600}})", true, PI::outcome_unknown, {}, {}, {}},
      {"xai",
       403,
       R"({"error":"x","message":"Team DOES NOT HAVE ANY CREDITS"})",
       false,
       PI::credit_exhausted,
       403,
       {},
       {}},
      {"xai", 403, R"({"message":"prompt is too long"})", false, PI::access_denied, 403, {}, {}},
      {"xai", 400, R"({"message":"Maximum context length is 8192"})", false, PI::context_overflow, 400, {}, {}},
      {"anthropic",
       400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"Your credit balance is too low"}})",
       false,
       PI::credit_exhausted,
       400,
       {},
       "invalid_request_error"},
      {"anthropic",
       400,
       R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 300000 tokens"}})",
       true,
       PI::context_overflow,
       400,
       {},
       "invalid_request_error"},
      {"openai", 413, long_body.c_str(), false, PI::request_rejected, 413, {}, {}},
      {"openrouter",
       402,
       R"({"error":{"code":402,"metadata":{"limit_source":"openrouter_in_flight_budget"}}})",
       false,
       PI::rate_limited,
       402,
       {},
       {}},
      {"deepseek", 402, R"({"error":{"code":"weird"}})", false, PI::credit_exhausted, 402, {}, {}},
      {"openai", 402, "", false, PI::billing_required, 402, {}, {}},
      {"openai",
       500,
       R"({"error":{"code":"odd","request_id":"not-a-uuid"}})",
       false,
       PI::service_unavailable,
       500,
       {},
       {}},
      {"kovra",
       429,
       R"({"error":{"code":"desktop_inference_busy","request_id":"{0E2C5D1A-3B4C-4D5E-8F90-A1B2C3D4E5F6}"}})",
       false,
       PI::rate_limited,
       429,
       "desktop_inference_busy",
       {},
       "{0E2C5D1A-3B4C-4D5E-8F90-A1B2C3D4E5F6}"},
      {"kovra",
       404,
       R"({"error":{"code":"model_catalog_unavailable","request_id":"URN:uuid:0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6"}})",
       false,
       PI::configuration,
       404,
       "model_catalog_unavailable",
       {},
       "URN:uuid:0e2c5d1a-3b4c-4d5e-8f90-a1b2c3d4e5f6"},
      {"openai", 418, "[1,2]", false, PI::request_rejected, 418, {}, {}},
  };
  for (const auto& c : cases) {
    const auto f = ProtocolFailure::from_response(c.provider, c.status, parse(c.body), c.mid_stream);
    const std::string what = std::string(c.provider) + " " + std::string(c.body).substr(0, 120);
    EXPECT_EQ(name(f.issue), name(c.issue)) << what;
    EXPECT_EQ(f.status, c.found_status) << what;
    EXPECT_EQ(f.code, c.code) << what;
    EXPECT_EQ(f.error_type, c.type) << what;
    EXPECT_EQ(f.request_id, c.request_id) << what;
  }
}

TEST(Failure, FramesClassify) {
  struct Case {
    const char* frame;
    bool mid_stream;
    std::optional<PI> issue;
    Status status;
    bool found_mid_stream;
  };
  const std::vector<Case> cases = {
      {R"({"type":"error","http_status":400,"error":{"type":"invalid_request_error","message":"prompt is too long"}})",
       true, PI::context_overflow, 400, true},
      {R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})",
       true,
       PI::request_rejected,
       {},
       true},
      {R"({"type":"error","error":{"type":"overloaded_error"}})", false, PI::service_unavailable, {}, false},
      {R"({"type":"error","error":{"type":"mystery"}})", false, PI::request_rejected, {}, false},
      {R"({"type":"error","error":{"type":"mystery"}})", true, PI::outcome_unknown, {}, true},
      {R"({"type":"error","http_status":70000,"error":{"type":"mystery"}})", true, PI::outcome_unknown, {}, true},
      {R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})",
       false,
       PI::service_unavailable,
       {},
       true},
      {R"({"choices":[],"error":{"code":"rate_limit_exceeded"}})", false, PI::rate_limited, {}, false},
      {R"({"type":"response.output_text.delta","delta":"x"})", true, std::nullopt, {}, false},
      {R"({"error":"text only"})", true, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    const auto f = ProtocolFailure::from_frame("anthropic", parse(c.frame), c.mid_stream);
    ASSERT_EQ(f.has_value(), c.issue.has_value()) << c.frame;
    if (!f) continue;
    EXPECT_EQ(name(f->issue), name(*c.issue)) << c.frame;
    EXPECT_EQ(f->status, c.status) << c.frame;
    EXPECT_EQ(f->mid_stream, c.found_mid_stream) << c.frame;
  }
}

TEST(Failure, ClientErrorsBecomeTypedFailures) {
  struct Case {
    const char* name;
    Error client_error;
    const char* message;
    const char* diagnostic;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"429 empty", provider_status(429, ""), "Model provider: provider_rate_limited (HTTP 429)",
       R"({"kind":"provider_rejected","http_status":429,"provider_code":null,"provider_error_type":null,)"
       R"("provider_issue":"rate_limited","attempts":1,"model_request_id":null,"provider_receipt_id":null})",
       false},
      {"429 rate limit body", provider_status(429, R"({"error":{"type":"rate_limit_error"}})"),
       "Model provider: provider_rate_limited (HTTP 429)",
       R"({"kind":"provider_rejected","http_status":429,"provider_code":null,)"
       R"("provider_error_type":"rate_limit_error","provider_issue":"rate_limited","attempts":1,)"
       R"("model_request_id":null,"provider_receipt_id":null})",
       true},
      {"429 quota", provider_status(429, R"({"error":{"code":"insufficient_quota"}})"),
       "Model provider: provider_quota_exhausted (HTTP 429)",
       R"({"kind":"provider_rejected","http_status":429,"provider_code":"insufficient_quota",)"
       R"("provider_error_type":null,"provider_issue":"quota_exhausted","attempts":1,"model_request_id":null,)"
       R"("provider_receipt_id":null})",
       false},
      {"context overflow before the stream",
       provider_status(400, R"({"error":{"type":"invalid_request_error","message":"prompt is too long"}})"),
       "Provider từ chối vì vượt context window.", R"({"kind":"context_overflow"})", false},
      {"body that is not JSON", provider_status(503, "<html>"),
       "Model provider: provider_service_unavailable (HTTP 503)",
       R"({"kind":"connection","http_status":503,"provider_code":null,"provider_error_type":null,)"
       R"("provider_issue":"service_unavailable","attempts":1,"model_request_id":null,"provider_receipt_id":null})",
       false},
      {"header time-out",
       agent_core::failure::make(http::kHttpFailure, "http_timeout", "t",
                                 json::Object{{"kind", "timeout"}, {"phase", "response_headers"}}),
       "Model provider: model_response_uncertain",
       R"({"kind":"connection","http_status":null,"provider_code":null,"provider_error_type":null,)"
       R"("provider_issue":"connection","attempts":1,"model_request_id":null,"provider_receipt_id":null,)"
       R"("transport_timeout":"response_headers"})",
       false},
      {"broken connection",
       agent_core::failure::make(http::kHttpFailure, "http_transport", "t", json::Object{{"kind", "transport"}}),
       "Model provider: model_response_uncertain",
       R"({"kind":"connection","http_status":null,"provider_code":null,"provider_error_type":null,)"
       R"("provider_issue":"connection","attempts":1,"model_request_id":null,"provider_receipt_id":null})",
       false},
  };
  for (const auto& c : cases) {
    const Error e = classify_provider_error("openai", c.client_error);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(json::to_string(failure_diagnostic(e)), c.diagnostic) << c.name;
    EXPECT_EQ(retryable_rejection(e), c.retryable) << c.name;
  }
}

TEST(Failure, ErrorFramesAndOtherErrorsInDiagnostics) {
  const auto busy = [](const char* frame) {
    return hosted_failure(*ProtocolFailure::from_frame("kovra", *json::parse(frame), true));
  };
  EXPECT_TRUE(
      retryable_rejection(busy(R"({"type":"error","http_status":429,"error":{"code":"desktop_inference_busy"}})")));
  EXPECT_FALSE(retryable_rejection(busy(R"({"type":"error","error":{"code":"desktop_inference_busy"}})")));
  // A context overflow after output started stays a provider rejection.
  const Error late = busy(R"({"type":"error","http_status":400,"error":{"message":"Prompt is too long"}})");
  EXPECT_EQ(late.message, "Model provider: context_overflow (HTTP 400)");
  EXPECT_EQ(failure_kind(late), FailureKind::provider_rejected);
  EXPECT_EQ(json::to_string(failure_diagnostic(Error::coded("sink", "the sink refused"))),
            R"({"kind":"connection"})");
  EXPECT_EQ(json::to_string(failure_diagnostic(capability_failure("web_search_unsupported"))),
            R"({"kind":"provider_rejected","provider_code":"web_search_unsupported"})");
  const auto recorded = agent_core::failure::as_model_failure(engine_failure(late));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind, agent_types::ModelFailureKind::ProviderRejected);
  EXPECT_EQ(recorded->message, late.message);
  EXPECT_EQ(recorded->diagnostic.at("provider_issue"), "context_overflow");
  EXPECT_EQ(agent_core::failure::as_model_failure(engine_failure(context_overflow()))->kind,
            agent_types::ModelFailureKind::ContextOverflow);
  ProviderFailure stored = *ProviderFailure::from_error(late);
  stored.attempts = 3;
  stored.request_id = "req-1";
  EXPECT_EQ(ProviderFailure::from_error(stored.to_error()), stored);
}

}  // namespace
}  // namespace kovra::agent_model::failure

// The pure parts of the model port: effective settings, the usage report's retry members, the
// credential scope and the debug forms of the failure records.

#include <gtest/gtest.h>

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/model_port/effective_settings.hpp"
#include "kovra/runtime/model_port/hosted_snapshot.hpp"
#include "kovra/runtime/model_port/usage_report.hpp"

namespace kovra::runtime::model_port {
namespace {

using agent_types::settings::Settings;

// Leaves the other members at their defaults, so a case carries only what it sets afterwards.
Settings settings(std::string provider, std::string model) {
  Settings s;
  s.provider = std::move(provider);
  s.model = std::move(model);
  return s;
}

TEST(ModelPortSettings, EffectiveSettingsOfACall) {
  // The inputs take the address of an optional, so having no session is passed as a pointer to an
  // empty optional, not as a null pointer. This catalog holds one model and maps it to its
  // upstream provider: kovra-fast goes to anthropic.
  std::optional<services::ManagedSession> session(std::in_place);
  session->models = {{"kovra-fast", "anthropic"}};
  const std::optional<services::ManagedSession> no_session;
  // Carries a filter and a limit, so the cases that expect web search to vanish show that options
  // a caller spelled out go as well, not just default ones.
  agent_types::hosted::WebSearchOptions filtered;
  filtered.allowed_domains = {"example.com"};
  filtered.max_uses = 3;

  // In the inputs the first flag is title mode and the second is the web search setting.
  // auto_before and auto_after are the port's own web search switch, which effective_settings
  // takes by reference and may change.
  struct Case {
    const char* name;
    Settings in;
    EffectiveInputs inputs;
    bool auto_before;
    const char* out;  // the effective settings' JSON, or the failure text
    bool auto_after;
  };
  Settings account = settings("openai", "my-own-model");
  account.provider_account = "acct";
  Settings asks = settings("openai", "gpt-5");
  asks.web_search = filtered;
  // Default options without filters: what removes them in the case below is the model, not an
  // option it cannot honour.
  Settings unverified = settings("openai", "my-own-model");
  unverified.web_search.emplace();
  Settings managed = settings("kovra", "kovra-fast");
  managed.provider_account = "acct";
  Settings managed_unknown = settings("kovra", "kovra-slow");

  // The same account "acct" is set on an openai request and on a kovra one: the first loses it,
  // the second keeps it while its provider becomes anthropic. The switch goes from true to false
  // only for the unverified model; where the setting or title mode removes web search it stays
  // true, so a later call can still use it.
  const std::vector<Case> cases = {
      {"own account drops the account",
       account,
       {false, false, &no_session},
       false,
       R"({"provider":"openai","model":"my-own-model"})",
       false},
      {"setting off removes web search",
       asks,
       {false, false, &no_session},
       true,
       R"({"provider":"openai","model":"gpt-5"})",
       true},
      {"title mode removes web search",
       asks,
       {true, true, &no_session},
       true,
       R"({"provider":"openai","model":"gpt-5"})",
       true},
      {"the port's switch adds default options",
       settings("openai", "gpt-5"),
       {false, true, &no_session},
       true,
       R"({"web_search":{"allowed_domains":[],"blocked_domains":[],"max_uses":null},"provider":"openai",)"
       R"("model":"gpt-5"})",
       true},
      {"no switch, nothing added",
       settings("openai", "gpt-5"),
       {false, true, &no_session},
       false,
       R"({"provider":"openai","model":"gpt-5"})",
       false},
      {"unverified model loses web search and the switch",
       unverified,
       {false, true, &no_session},
       true,
       R"({"provider":"openai","model":"my-own-model"})",
       false},
      {"managed model resolves to its upstream, keeping the account",
       managed,
       {false, false, &session},
       false,
       R"({"provider":"anthropic","model":"kovra-fast","provider_account":"acct"})",
       false},
      {"managed model outside the catalog",
       managed_unknown,
       {false, false, &session},
       false,
       "kovra_model_unavailable",
       false},
      {"managed model without a session",
       managed,
       {false, false, &no_session},
       false,
       "kovra_model_unavailable",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the call writes through its reference and the case is const.
    bool auto_web_search = c.auto_before;
    auto out = effective_settings(c.in, c.inputs, auto_web_search);
    // A failure is matched by its message and the switch is not looked at then, so auto_after has
    // no effect in those cases. A case that fails or succeeds against expectation still shows up,
    // since JSON is then compared with an error code or the reverse.
    if (!out) {
      EXPECT_EQ(out.error().message, c.out);
      continue;
    }
    // Only the members this step may change are compared.
    json::Object shown;
    // Held in a local, because the pointers from if_contains point into this object and have to
    // stay valid through the loop.
    const auto full = out->to_value().as_object();
    // The order of these names is the member order of the expected JSON, which is why web_search
    // comes first there. A null member counts as absent, so an unset option needs no entry in the
    // expected text.
    for (const char* name : {"web_search", "provider", "model", "provider_account"}) {
      if (const auto* v = full.if_contains(name); v != nullptr && !v->is_null()) shown.emplace(name, *v);
    }
    EXPECT_EQ(json::to_string(shown), c.out);
    EXPECT_EQ(auto_web_search, c.auto_after);
  }
}

TEST(ModelPortSettings, DomainFiltersAndLimitsTheModelCannotHonourAreDropped) {
  // gpt-5 honours neither filters nor limits in the native table, or the case would prove nothing.
  const auto capability = agent_model::hosted::capability("openai", "gpt-5");
  // Both options are set, so each expectation below has something that could be dropped.
  Settings s = settings("openai", "gpt-5");
  s.web_search.emplace();
  s.web_search->allowed_domains = {"example.com"};
  s.web_search->max_uses = 3;
  const std::optional<services::ManagedSession> none;
  bool auto_web_search = false;
  // Title mode is off and the setting is on, so web search itself survives and only its filter and
  // limit are in question.
  auto out = effective_settings(s, {false, true, &none}, auto_web_search);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->web_search);
  // Both expectations follow the capability entry: with supports_domain_filters false the list
  // must come back empty, with supports_max_uses false the limit must be unset.
  EXPECT_EQ(out->web_search->allowed_domains.empty(), !capability.supports_domain_filters);
  EXPECT_EQ(out->web_search->max_uses.has_value(), capability.supports_max_uses);
}

TEST(ModelPortSettings, UsageReportRetryMembers) {
  struct Case {
    const char* name;
    agent_model::model::AttemptReport attempts;
    const char* timing_in;
    const char* timing_out;
  };
  // The spans grow by the retry time: with 3100 ms, 40 becomes 3140, 5 becomes 3105 and 7 becomes
  // 3107, while null and -1 stay as they are. The note appears once there is a retry, even one
  // that took 0 ms, and the replay count is written only when it is not zero.
  const std::vector<Case> cases = {
      {"first attempt",
       {0, 0, std::chrono::milliseconds(0)},
       R"({"api_total_ms":40})",
       R"({"api_total_ms":40,"retry_count":0,"retry_elapsed_ms":0})"},
      {"two retries widen every span that is a non-negative number",
       {2, 0, std::chrono::milliseconds(3100)},
       R"({"api_total_ms":40,"api_to_stream_start_ms":5,"api_to_first_provider_frame_ms":null,)"
       R"("api_to_first_output_ms":-1,"api_to_first_text_ms":7})",
       R"({"api_total_ms":3140,"api_to_stream_start_ms":3105,"api_to_first_provider_frame_ms":null,)"
       R"("api_to_first_output_ms":-1,"api_to_first_text_ms":3107,"retry_count":2,"retry_elapsed_ms":3100,)"
       R"("note":"API spans include transport, proxy, provider, )"
       R"(retry/backoff and synchronous delta callbacks; upload/inference are not isolated"})"},
      {"a replay is counted",
       {1, 1, std::chrono::milliseconds(0)},
       "{}",
       R"({"retry_count":1,"managed_same_operation_replays":1,"retry_elapsed_ms":0,)"
       R"("note":"API spans include transport, proxy, provider, )"
       R"(retry/backoff and synchronous delta callbacks; upload/inference are not isolated"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object report;
    report.emplace("timing", *json::parse(c.timing_in));
    // Changes the report in place: the timing object put in above is extended, not replaced.
    complete_usage_report(report, "op-1", c.attempts);
    EXPECT_EQ(json::to_string(report.at("model_request_id")), R"("op-1")");
    EXPECT_EQ(json::to_string(report.at("timing")), c.timing_out);
  }
  json::Object bare;  // a report without timing gets one
  complete_usage_report(bare, "op-2", {});
  EXPECT_EQ(json::to_string(bare), R"({"model_request_id":"op-2","timing":{"retry_count":0,"retry_elapsed_ms":0}})");
}

// With an own key the scope follows the key: k1 and k2 at one endpoint differ. With a provider
// account it follows the account, so a new token or another endpoint leaves it the same, and
// whatever is stored under the scope can still be found after a token is renewed.
TEST(ModelPortSettings, CredentialScopeNamesTheCredentialNotTheToken) {
  Settings own = settings("openai", "gpt-5");
  Settings managed = settings("openai", "gpt-5");
  managed.provider_account = "acct-1";
  EXPECT_NE(credential_scope(own, "https://a/", "k1"), credential_scope(own, "https://a/", "k2"));
  EXPECT_EQ(credential_scope(managed, "https://a/", "token-1"), credential_scope(managed, "https://b/", "token-2"));
  EXPECT_EQ(credential_scope(own, "https://a/", "k1").size(), 64u);
}

TEST(ModelPortFailures, DebugFormsKeepTheirFieldOrder) {
  // The fields left unset here, such as receipt_id and code, must still be printed, as None.
  agent_model::failure::ProviderFailure provider;
  provider.kind = agent_model::failure::FailureKind::provider_rejected;
  provider.issue = agent_model::failure::ProviderIssue::rate_limited;
  provider.attempts = 3;
  provider.request_id = "op-1";
  provider.message = "Model provider: provider_rate_limited (HTTP 429)";
  provider.status = 429;
  // The quotes inside the message check escaping, and the diagnostic has to come out as plain
  // JSON.
  agent_core::failure::ModelFailure model{agent_core::failure::ModelFailureKind::ContextOverflow, "too \"long\"",
                                          json::Object{{"kind", "context_overflow"}}};
  struct Case {
    const char* name;
    Error error;
    bool alternate;
    const char* debug;
  };
  // The x delimiter is needed where the text holds a parenthesis followed by a quote, as after
  // HTTP 429, which would end an ordinary raw string. The alternate form spreads over lines with a
  // comma after the last field. A failure without a record prints as its quoted message. The scope
  // refusal holds one backslash, and its debug form shows two.
  const std::vector<Case> cases = {
      {"provider failure", provider.to_error(), false,
       R"x(ProviderFailure { receipt_id: None, transport_timeout: None, kind: ProviderRejected, attempts: 3, )x"
       R"x(request_id: Some("op-1"), message: "Model provider: provider_rate_limited (HTTP 429)", status: Some(429), )x"
       R"x(code: None, error_type: None, issue: RateLimited })x"},
      {"model failure", agent_core::failure::to_error(model), false,
       R"(ModelFailure { kind: ContextOverflow, message: "too \"long\"", diagnostic: {"kind":"context_overflow"} })"},
      {"user error, alternate form", failures::user_error(failures::kModelUnavailable), true,
       "UserError {\n    code: \"kovra_model_unavailable\",\n    params: {},\n}"},
      {"plain failure", Error::coded(agent_core::coordinator::kCancelled), false, R"("__cancelled")"},
      {"transport error", failures::transport_error("relay_unauthorized", 401), false,
       R"(TransportError { code: "relay_unauthorized", status: 401 })"},
      {"remote scope refusal", failures::remote_scope_denied("outside \\ scope"), false,
       R"(RemoteScopeDenied("outside \\ scope"))"},
      {"grant changed", failures::grant_changed(), false, "GrantChanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failures::debug_form(c.error, c.alternate), c.debug);
  }
  // The message is a separate text from the debug form: a user error and a transport error give
  // just their code, so the status 401 is not in it.
  EXPECT_EQ(failures::user_error(failures::kModelUnavailable).message, "kovra_model_unavailable");
  EXPECT_EQ(failures::grant_changed().message, "Quyền tác vụ đã thay đổi; hành động chưa được thực hiện.");
  EXPECT_EQ(failures::transport_error("relay_unauthorized", 401).message, "relay_unauthorized");
}

}  // namespace
}  // namespace kovra::runtime::model_port

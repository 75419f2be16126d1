// The system methods over the stdio wire after `runtime.init`: bootstrap, settings, credentials
// and provider catalogs.

#include <gtest/gtest.h>

#include "e2e/runtime_process.hpp"
#include "kovra/platform/sandbox.hpp"

namespace kovra::e2e {
namespace {

// A runtime initialised on a fresh data directory; `extra` members join the init params.
class Initialised {
 public:
  // Members of `extra` are assigned over the defaults by name, so one that shares a name with a
  // default parameter replaces it. The constructor returns only after the init reply has been read
  // or reading has given up, so a test's first call does not compete with start-up output.
  explicit Initialised(json::Object extra = {}) {
    auto params = init_params(dir_.path() / "data");
    for (auto& [name, value] : extra) params[name] = value;
    program_.send(request("init", "runtime.init", std::move(params)));
    std::optional<json::Value> reply;
    // Messages carrying a `startup` member can come before the reply and are skipped. The loop
    // stops at the first message without one, or when `read_json` yields nothing within its 30
    // seconds, which the expectation below then reports.
    while ((reply = program_.read_json(30s)) && reply->as_object().contains("startup")) {
    }
    EXPECT_TRUE(reply && reply->as_object().contains("result"));
  }
  // Closing the input is what asks the program to end, so it must come before the wait. Each test
  // thus also checks a clean exit with status 0, after its own expectations.
  ~Initialised() {
    program_.close_input();
    EXPECT_EQ(program_.wait_exit(), 0);
  }

  // Every request reuses the id "q", so calls must go one at a time, each reply read before the
  // next request is sent. A missing reply is recorded as a failure and returned as null instead of
  // dereferencing an empty optional.
  json::Value call(std::string_view method, json::Value params = json::Object{}) {
    program_.send(request("q", method, std::move(params)));
    auto reply = program_.read_reply();
    EXPECT_TRUE(reply);
    return reply ? *reply : json::Value(nullptr);
  }

 private:
  // Declared before the program so that it is destroyed after it: the data directory outlives the
  // process using it.
  TempDir dir_;
  RuntimeProcess program_;
};

// The names keep the object's iteration order, so comparing them with a list checks the order of
// members as well as their presence.
std::vector<std::string> member_names(const json::Object& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object) names.emplace_back(name);
  return names;
}

// The reply's envelope is dropped, so a success such as {"result":{"saved":true}} becomes
// {"saved":true} and a refusal becomes its error object. Comparing text also pins member order and
// null members.
std::string outcome(const json::Value& reply) {
  if (const auto* result = reply.as_object().if_contains("result")) return json::to_string(*result);
  return json::to_string(reply.at("error"));
}

TEST(SystemMethods, BootstrapOnAFreshRuntime) {
  const std::vector<std::string> members = {
      "event_cursor", "stream_text",  "stream_message", "protocol_version", "features",    "waiting_runs",
      "retrieval",    "settings",     "capabilities",   "conversations",    "active_run",  "active_runs",
      "credentials",  "browser",      "native",         "recovery_count"};
  struct Case {
    const char* name;
    json::Object init;
    bool files_directory;
  };
  const std::vector<Case> cases = {
      {"without a files directory", {}, false},
      {"with a files directory", json::Object{{"files_directory", "/tmp/kovra-files"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own process and directory, and the exit check runs at the end of each
    // pass.
    Initialised runtime(c.init);
    auto reply = runtime.call("bootstrap");
    const auto& answer = reply.at("result").as_object();
    // The optional `files_directory` sits between `recovery_count` and `shell_support`, so the
    // list is built in that order: 17 names without it, 18 with it.
    auto expected = members;
    if (c.files_directory) expected.emplace_back("files_directory");
    expected.emplace_back("shell_support");
    EXPECT_EQ(member_names(answer), expected);
    // The sandboxed shell runs where bubblewrap does; the host shell needs full access.
    const bool sandbox = platform::Sandbox::available();
    // Both sandbox flags are expected to follow the same probe, made here in the test process, so
    // the test holds on machines with and without the sandbox.
    EXPECT_EQ(answer.at("shell_support"),
              (json::Value(json::Object{{"sandbox", sandbox}, {"sandbox_network", sandbox}, {"host", false}})));
    EXPECT_EQ(json::to_string(answer.at("features")),
              R"(["mcp_direct_v1","projects_v1","history_retrieval_v2","ui_action_sequences_v2",)"
              R"("desktop_semantic_v1","skills_v1","hosted_search_v1","run_recovery_v1","terminal_run_recovery_v1"])");
    // The history index's own account of what retrieval can do: lexical search only.
    EXPECT_EQ(json::to_string(answer.at("retrieval")),
              R"({"mode":"lexical","semantic_available":false,"embedding_adapters":[],)"
              R"("configuration":{"semantic_enabled":false,"embedding":null}})");
    EXPECT_EQ(answer.at("stream_text").as_string(), "");
    EXPECT_TRUE(answer.at("stream_message").is_null());
    EXPECT_TRUE(answer.at("active_run").is_null());
    EXPECT_EQ(json::to_string(answer.at("active_runs")), "[]");
    EXPECT_EQ(json::to_string(answer.at("browser")), R"({"connected":false,"mode":"dedicated"})");
    if (c.files_directory) {
      EXPECT_EQ(answer.at("files_directory").as_string(), "/tmp/kovra-files");
    }
  }
}

TEST(SystemMethods, SettingsAreCheckedStoredAndReadBack) {
  // One runtime serves all the cases, so their order matters: each accepted record replaces the
  // one before it.
  Initialised runtime;
  struct Case {
    std::string params;
    // Empty when any error will do; otherwise the exact text of the result or error.
    std::string outcome;
  };
  // Members a request leaves out are still in the reply, such as `max_output_tokens` at 8192 and
  // the two `supports_` flags at false. The same effort, high, is accepted for gpt-5 and refused
  // for gpt-4o.
  const std::vector<Case> cases = {
      // The reply is the record as written: unset window members as null, no zero iteration cap.
      {R"({"provider":"openai","model":"gpt-5","locale":"en","reasoning_effort":"high","max_iterations":0})",
       R"({"reasoning_effort":"high","provider":"openai","model":"gpt-5","locale":"en","context_window":null,)"
       R"("minimum_context_window":null,"max_output_tokens":8192,"supports_tools":false,"supports_vision":false})"},
      {R"({"provider":"openai","model":"gpt-4o","locale":"en","reasoning_effort":"high"})",
       R"({"code":"RUNTIME_ERROR","message":"Model/adapter chưa hỗ trợ mức suy nghĩ đã chọn. Chọn Mặc định hoặc )"
       R"(cập nhật cấu hình model."})"},
      // The built-in provider's models are not judged by the local catalog.
      {R"({"provider":"kovra","model":"anything","locale":"vi","reasoning_effort":"max"})",
       R"({"reasoning_effort":"max","provider":"kovra","model":"anything","locale":"vi","context_window":null,)"
       R"("minimum_context_window":null,"max_output_tokens":8192,"supports_tools":false,"supports_vision":false})"},
      {R"({"provider":"openai","model":"gpt-5","locale":"fr"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto reply = runtime.call("settings.save", json::parse(c.params).value());
    if (c.outcome.empty()) {
      EXPECT_TRUE(reply.as_object().contains("error"));
    } else {
      EXPECT_EQ(outcome(reply), c.outcome);
    }
  }
  // The last accepted record is the stored one; refused ones wrote nothing.
  auto boot = runtime.call("bootstrap");
  // The third case stored kovra, and the refused fourth names openai, so a write by the fourth
  // would show here.
  EXPECT_EQ(boot.at("result").at("settings").at("provider").as_string(), "kovra");
}

TEST(SystemMethods, CredentialsAndProviderCatalogs) {
  Initialised runtime;
  const std::string token(64, 'A');
  struct Step {
    std::string method;
    std::string params;
    std::string outcome;
  };
  // The steps share one runtime and must run in this order. The stored credentials go from none,
  // to anthropic and kovra, to kovra alone, and each `credential.status` depends on the saves and
  // deletions before it.
  const std::vector<Step> steps = {
      {"credential.status", "{}", "{}"},
      {"provider.models", R"({"provider":"openai"})",
       R"({"code":"api_key_required","message":"api_key_required","params":{}})"},
      {"provider.capabilities", R"({"provider":"openrouter","model":"x"})",
       R"({"code":"provider_connect_required","message":"provider_connect_required","params":{}})"},
      // Providers other than the listing ones answer from the catalog, without a key.
      {"provider.capabilities", R"({"provider":"openai","model":"gpt-5"})",
       R"({"supported_efforts":["minimal","low","medium","high"],"default_effort":"medium",)"
       R"("source":"https://platform.openai.com/docs/models/gpt-5"})"},
      {"credential.save", R"({"provider":"anthropic","key":"k"})", R"({"saved":true})"},
      {"managed.session",
       R"({"endpoint":"http://127.0.0.1:8080/","token":")" + token + R"(","business_id":1,"models":{"m":"openai"}})",
       R"({"ready":true})"},
      // The managed session gives the built-in provider its key.
      {"credential.status", "{}", R"({"anthropic":true,"kovra":true})"},
      {"credential.delete", R"({"provider":"anthropic"})", R"({"deleted":true})"},
      {"credential.status", "{}", R"({"kovra":true})"},
  };
  for (const auto& step : steps) {
    // `credential.status` runs three times with the same parameters, so the trace alone does not
    // tell those steps apart; the expected text in the failure does.
    SCOPED_TRACE(step.method + " " + step.params);
    auto reply = runtime.call(step.method, json::parse(step.params).value());
    EXPECT_EQ(outcome(reply), step.outcome);
  }
}

}  // namespace
}  // namespace kovra::e2e

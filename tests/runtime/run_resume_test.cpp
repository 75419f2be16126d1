// The continuation of a run: the checks in their order, and the request of the new run.

#include "kovra/agent_core/resume_prompt.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/session/run_resume.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::session {
namespace {

using testing::MethodFixture;

// Seeds one old run per case, asks continuation_request for its continuation and checks either the
// refusal code or the fields of the new request. The constants and payload() build the
// configuration stored with the old run, while the fixture holds the store and the credentials.
// The expected outcome follows from the run's status, the generation asked for, the stored cloud
// context and the account or session present now.
const std::string kOpenAiSettings =
    R"({"provider":"openai","model":"gpt-4.1","locale":"en","context_window":128000,"max_output_tokens":1024})";
// Differs from the settings above in the provider alone, so the session cases turn on that one
// value.
const std::string kBuiltIn =
    R"({"provider":"kovra","model":"gpt-4.1","locale":"en","context_window":128000,"max_output_tokens":1024})";
// Revision 2 and the one attachment are there to be looked for later: the first must reach the new
// request, the second must not.
const std::string kPermissions =
    R"({"version":3,"revision":2,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[],)"
    R"("attachments":[{"path":"/tmp/a.txt","name":"a.txt","kind":"file"}]})";

// The parts are joined as raw text, so both arguments must already be valid JSON. The default
// cloud context is an empty object, which names no account and no business.
std::string payload(const std::string& settings, const std::string& cloud = "{}") {
  return R"({"settings":)" + settings + R"(,"permissions":)" + kPermissions + R"(,"cloud_context":)" + cloud +
         R"(,"project":{"id":"p1"}})";
}

TEST(RunResume, RefusesInCheckOrder) {
  struct Case {
    std::string name;
    std::string status;
    // Without a row the generation that matches is 0: asking for 0 passes that check and asking
    // for 1 is stale. With a row holding 2, asking for 2 passes.
    std::optional<std::uint64_t> recovery;  // generation of the recovery row
    std::uint64_t asked;
    std::string payload;
    // Puts a managed session in the credentials; it is separate from the MCP identity below, and a
    // case may set either one alone.
    bool signed_in;
    std::string refusal;  // empty: a continuation is built
    std::string identity = "";  // the account signed in to the MCP catalog now
  };
  // A run stored under acct-2 is refused both with nobody signed in and with acct-1 signed in,
  // while a run with an empty identity continues under acct-1.
  const std::vector<Case> cases = {
      {"interrupted", "interrupted", 2, 2, payload(kOpenAiSettings), false, ""},
      {"failed without recovery row", "failed", std::nullopt, 0, payload(kOpenAiSettings), false, ""},
      // The stale check comes before the status check.
      {"stale generation", "completed", std::nullopt, 1, payload(kOpenAiSettings), false, "resume_request_stale"},
      {"completed", "completed", std::nullopt, 0, payload(kOpenAiSettings), false, "run_not_resumable"},
      {"cancelled", "cancelled", 1, 1, payload(kOpenAiSettings), false, "run_not_resumable"},
      {"another account's run", "failed", std::nullopt, 0, payload(kOpenAiSettings, R"({"identity":"acct-2"})"), false,
       "run_other_account"},
      {"another account's run, one signed in", "failed", std::nullopt, 0,
       payload(kOpenAiSettings, R"({"identity":"acct-2","mcp_generation":3})"), false, "run_other_account", "acct-1"},
      {"the signed-in account's run", "failed", std::nullopt, 0,
       payload(kOpenAiSettings, R"({"identity":"acct-1","mcp_generation":3})"), false, "", "acct-1"},
      {"a run under no account", "failed", std::nullopt, 0,
       payload(kOpenAiSettings, R"({"identity":"","mcp_generation":0})"), false, "", "acct-1"},
      {"built-in provider signed out", "failed", std::nullopt, 0, payload(kBuiltIn, R"({"billing_business_id":7})"),
       false, "resume_session_required"},
      {"built-in provider, other business", "failed", std::nullopt, 0,
       payload(kBuiltIn, R"({"billing_business_id":8})"), true, "resume_session_required"},
      {"built-in provider, same business", "failed", std::nullopt, 0,
       payload(kBuiltIn, R"({"billing_business_id":7})"), true, ""},
  };
  for (const auto& c : cases) {
    MethodFixture f;
    f.add_run("old", c.status, "c", c.payload);
    if (c.recovery) f.exec("INSERT INTO run_recovery VALUES('old'," + std::to_string(*c.recovery) + ",'x',0)");
    if (c.signed_in) {
      services::ManagedSession session;
      session.endpoint = "http://127.0.0.1:1/";
      session.token = crypto::SecretBuffer(std::string_view(std::string(64, 'b')));
      // Business 7 is the one signed in, so a built-in run billed to 7 continues and one billed to
      // 8 needs another session.
      session.business_id = 7;
      f.services->credentials.set_managed_session(std::move(session));
    }
    auto guard = lock_for_test(*f.services->store);
    auto request = continuation_request(guard, f.services->credentials, protocol::ResumeRun{"old", "req-2", c.asked},
                                        c.identity);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(request) << c.name;
      EXPECT_EQ(request.error().code, c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(request) << c.name << ": " << request.error().message;
    EXPECT_EQ(request->conversation_id, "c");
    EXPECT_EQ(request->client_request_id, "req-2");
    EXPECT_EQ(request->resume_run_id, "old");
    EXPECT_EQ(request->prompt, agent_core::kResumePrompt);
    // Pins the length of the prompt text, so an edit that makes it longer or shorter has to change
    // this number too.
    EXPECT_EQ(agent_core::kResumePrompt.size(), 99u);
    EXPECT_EQ(request->project_id, "p1");
    EXPECT_EQ(request->permissions.revision, 2u);
    // The stored permissions do carry a.txt, so an empty list shows that the continuation drops
    // the old run's attachments.
    EXPECT_TRUE(request->permissions.attachments.empty()) << c.name;
  }
  // This fixture gets no run, so the lookup itself fails and its database error comes back as the
  // message.
  MethodFixture f;
  auto guard = lock_for_test(*f.services->store);
  auto unknown = continuation_request(guard, f.services->credentials, protocol::ResumeRun{"nope", "req", 0}, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Query returned no rows");
}

}  // namespace
}  // namespace kovra::runtime::session

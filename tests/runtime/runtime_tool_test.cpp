// The runtime tool object's conversion of execution errors into results the model acts on, and the
// outcome a result ends with.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/run_host/runtime_tool.hpp"
#include "kovra/runtime/run_host/user_questions.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace device_error = tools_common::device_error;

// What a conversion gave: the value as text, "error:<code>" when the error stays one, "journal"
// when the journal's failure result decides.
std::string converted(std::string_view tool, const Error& error) {
  // The conversion returns an optional around a Result. Empty leaves the decision to the journal;
  // otherwise it holds either an error or a value, so the error has to be ruled out before the
  // double dereference.
  auto decided = convert_execution_error(tool, error);
  if (!decided) return "journal";
  if (!*decided) return "error:" + decided->error().code;
  return json::to_string(**decided);
}

// Several errors fit more than one rule, so the rows fix which rule wins. A database error on
// desktop_observe stays an error, for example, although other errors of an observation become an
// observation_failed result.
TEST(RuntimeTool, ExecutionErrorsBecomeResultsInTableOrder) {
  const Error other = Error::coded("boom");
  // One error run through three tools gives three answers: the journal decides for desktop_action,
  // request_user gets the device response, and desktop_observe reports observation_failed.
  const auto rejected = device_error::Rejected{"No such control."}.error();
  // Kept as objects rather than errors, so that the error passed in and the response expected back
  // come from the same source.
  const auto stale = device_error::ObservationRejected{"stale_observation", "Observe again."};
  const auto failed = device_error::ObservationFailed{"desktop", "The screen could not be read."};
  agent_core::invocation::RejectedBeforeDispatch refusal{"capability_disabled", "Computer use is off.",
                                                         json::Object{{"switch", "computer"}}};
  struct Case {
    const char* name;
    std::string tool;
    Error error;
    // Written in the notation of converted(), so "journal" and "error:" followed by a code stand
    // beside plain JSON results.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"database", "desktop_observe", Error::coded(sqlite::kErrorCode, "disk I/O error"), "error:sqlite"},
      {"journal", "desktop_observe", agent_core::invocation::JournalUnavailable::error(),
       "error:" + agent_core::invocation::JournalUnavailable::error().code},
      {"refused before dispatch", "request_user", refusal.error(),
       R"({"outcome":"rejected","status":"rejected","executed":false,"code":"capability_disabled",)"
       R"("reason":"Computer use is off.","evidence":{"switch":"computer"}})"},
      {"grant changed", "desktop_action", store::dispatch_authority::grant_changed(),
       R"({"status":"rejected","outcome":"rejected","executed":false,"code":"grant_changed","reason":")" +
           std::string(store::dispatch_authority::kGrantChanged) +
           R"(","instruction":"Re-evaluate the action under the current task grant. This call was not dispatched."})"},
      // An action's device refusal is still the journal's to judge: steps may have been sent.
      {"action, device refusal", "desktop_action", rejected, "journal"},
      {"action, anything else", "browser_action", other, "journal"},
      {"other tool, device refusal", "request_user", rejected,
       json::to_string(device_error::response("No such control."))},
      {"observation refused", "desktop_observe", stale.error(), json::to_string(stale.response())},
      {"observation failed", "desktop_observe", failed.error(), json::to_string(failed.response())},
      // An observation's device refusal is not the action refusal: it failed to observe.
      {"observation, device refusal", "desktop_observe", rejected,
       R"({"status":"failed","outcome":"failed","code":"observation_failed","source":"desktop",)"
       R"("instruction":"Check the live device readiness. This observation returned no evidence."})"},
      {"browser observation, anything else", "browser_observe", other,
       R"({"status":"failed","outcome":"failed","code":"observation_failed","source":"browser",)"
       R"("instruction":"Check the live device readiness. This observation returned no evidence."})"},
      {"setup failure", "desktop_observe",
       rpc::observation_failure("screen_not_shared", "desktop", "Title", "Share the screen first.", "detail"),
       R"({"outcome":"rejected","executed":false,"code":"screen_not_shared","reason":"Share the screen first."})"},
      {"action, setup failure", "desktop_action",
       rpc::observation_failure("screen_not_shared", "desktop", "Title", "Share the screen first.", "detail"),
       "journal"},
      {"anything else", "request_user", other, "journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converted(c.tool, c.error), c.expected);
  }
}

// A missing or null outcome is filled in: "rejected" when executed is the boolean false, otherwise
// "succeeded". The string "false" is not the boolean and gives "succeeded". An outcome that is
// already set stays, even the number 3, and a null input becomes an object holding only the
// outcome.
TEST(RuntimeTool, AResultEndsWithAnOutcome) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", R"({"outcome":"succeeded"})"},
      {R"({"executed":false,"needs_user":true})", R"({"executed":false,"needs_user":true,"outcome":"rejected"})"},
      {R"({"executed":true})", R"({"executed":true,"outcome":"succeeded"})"},
      {R"({"executed":"false"})", R"({"executed":"false","outcome":"succeeded"})"},
      {R"({"outcome":null,"executed":false})", R"({"outcome":"rejected","executed":false})"},
      {R"({"outcome":"failed","executed":true})", R"({"outcome":"failed","executed":true})"},
      {R"({"outcome":3})", R"({"outcome":3})"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    // Comparing the serialized text also fixes the key order: a null outcome is replaced where it
    // stands, a missing one is added at the end.
    EXPECT_EQ(json::to_string(with_outcome(json::parse(in).value())), out);
  }
}

// Stands for a device tool: it must never be reached.
class UnreachedDevice final : public agent_core::ports::Tool {
 public:
  agent_types::ToolDefinition definition() const override { return {}; }
  agent_core::ports::Task<Result<agent_core::ToolResult>> execute(agent_types::Invocation,
                                                                  agent_core::ports::ExecuteContext) override {
    // The reply is an empty success, so a call that got this far would fail both checks of the
    // test, the one on the result and the one on this flag.
    reached = true;
    co_return agent_core::ToolResult();
  }
  bool reached = false;
};

// A run whose settings cannot be read fails its call before the tool acts, not after it.
TEST(RuntimeTool, UnreadableSettingsFailTheCallBeforeTheToolActs) {
  // Both payloads carry a valid-looking grant, so only the settings differ: absent in the first,
  // and with a number where the provider's name belongs in the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no settings", R"({"permissions":{"revision":1}})"},
      {"settings that do not read", R"({"permissions":{"revision":1},"settings":{"provider":7}})"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    runtime::testing::MethodFixture f;
    f.add_run("r", "running", "c", payload);
    // The test keeps its own share of the device so it can read the flag after the tool has run.
    auto device = std::make_shared<UnreachedDevice>();
    tools::ToolSpec spec;
    spec.name = "browser_observe";
    spec.family = tools::ToolFamily::BrowserObserve;
    RuntimeTool tool(spec, device, f.services);
    agent_types::Invocation call;
    call.id = "inv-1";
    call.run_id = "r";
    call.session_id = "c";
    call.arguments = json::Object();
    auto result = f.runtime.block_on(tool.execute(std::move(call), agent_core::ports::ExecuteContext{}));
    // The failure must come back as an error, not as a result with a failed outcome.
    EXPECT_FALSE(result);
    EXPECT_FALSE(device->reached);
  }
}

// The question to the person is asked only under the grant the call was planned under, and its
// invocation is executing by then, as any other tool's is when it acts. A call planned under an
// older grant asks nobody and leaves its invocation where it was.
TEST(RuntimeTool, AQuestionIsAskedOnlyUnderItsGrantAndWhileItsInvocationExecutes) {
  struct Case {
    const char* name;
    // Compared with the revision 2 stored in the run's permissions: a call planned under 2 may
    // ask, one planned under 1 is out of date.
    std::uint64_t planned_revision;
    bool asks;
  };
  const std::vector<Case> cases = {{"same grant", 2, true}, {"grant changed since", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::testing::MethodFixture f;
    f.add_run("r", "running", "c",
              R"({"permissions":{"revision":2},"settings":{"provider":"openai","model":"m","locale":"en"}})");
    f.activate("r");
    // The invocation starts as validated. That makes both ends visible: it moves on to executing
    // when the question is asked, and must still read validated when the call is refused.
    f.exec("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
           "arguments,state,metadata) VALUES('inv-1','c','r','resp','call-1',0,1,'request_user',"
           "'{\"prompt\":\"Which account?\"}','validated','{\"definition\":{\"id\":\"request_user\",\"version\":1,"
           "\"description\":\"d\",\"schema\":{},\"effect\":\"read\",\"independent_read\":true,\"resources\":[],"
           "\"timeout_ms\":1000}}')");
    tools::ToolSpec spec;
    spec.name = "request_user";
    // No device is passed, because neither the question nor the refusal needs one.
    RuntimeTool tool(spec, nullptr, f.services);
    agent_types::Invocation call;
    call.id = "inv-1";
    call.run_id = "r";
    call.session_id = "c";
    call.arguments = json::Object{{"prompt", "Which account?"}};
    call.grant_revision = c.planned_revision;
    agent_core::ports::ExecuteContext context;
    // The call blocks until the question ends, so it runs on a second thread while this one
    // watches the database. The lambda captures by reference; the future is declared after
    // everything it uses, so its destructor waits for the thread before any of that is destroyed.
    auto asking = std::async(std::launch::async, [&] { return f.runtime.block_on(tool.execute(call, context)); });

    if (c.asks) {
      // While the person is asked, the invocation already executes; the run's cancellation ends
      // the wait.
      std::vector<std::string> status;
      // The run's status is the outward sign that the question is open. It is polled up to 200
      // times with 10 ms pauses, about two seconds, and the loop leaves as soon as waiting_user
      // appears.
      for (int i = 0; i < 200; ++i) {
        status = f.rows("SELECT status FROM runs WHERE id='r'");
        if (status == std::vector<std::string>{"waiting_user"}) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // FAIL returns from the test, so the call's result is collected first and goes into the
      // message, which then shows why no question came up.
      if (status != std::vector<std::string>{"waiting_user"}) {
        auto ended = asking.get();
        FAIL() << "the person was never asked: " << (ended ? json::to_string(ended->data) : ended.error().message);
      }
      // Read before the cancel below, since ending the wait may move the invocation on.
      EXPECT_EQ(f.rows("SELECT state FROM tool_invocations WHERE id='inv-1'"), std::vector<std::string>{"executing"});
      // Nobody answers in this test, so without the cancel the get() that follows would keep
      // waiting for the person.
      context.cancellation.cancel();
      auto asked = asking.get();
      // A cancelled question is an error with the coordinator's code, unlike the changed grant
      // below, which is a result.
      ASSERT_FALSE(asked);
      EXPECT_EQ(asked.error().code, agent_core::coordinator::kCancelled);
      continue;
    }
    // No cancel is needed here: the refusal comes before any question, so the call ends by itself.
    auto refused = asking.get();
    ASSERT_TRUE(refused) << refused.error().message;
    // The refusal arrives as ordinary result data marked as not executed, so the model can read
    // the reason and plan again under the current grant.
    EXPECT_EQ(json::to_string(refused->data),
              R"({"status":"rejected","outcome":"rejected","executed":false,"code":"grant_changed","reason":")" +
                  std::string(store::dispatch_authority::kGrantChanged) + R"(","instruction":")" +
                  std::string(kGrantChangedInstruction) + R"("})");
    // Neither row may have moved: the invocation was not claimed for execution, and the run never
    // went to waiting_user.
    EXPECT_EQ(f.rows("SELECT state FROM tool_invocations WHERE id='inv-1'"), std::vector<std::string>{"validated"});
    EXPECT_EQ(f.rows("SELECT status FROM runs WHERE id='r'"), std::vector<std::string>{"running"});
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host

// A run that resumes an interrupted managed run settles that run's unresolved provider operation
// through the managed service's receipt, once, in its first model call.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::model_port {
namespace {

using namespace testing;
using agent_core::ports::ModelEvent;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// Ties the test together: the seeded row, the path of the receipt request and the event payload
// must all carry this id.
constexpr const char* kOperation = "5b0d6f4e-8c1a-4f7e-9a3b-2d4c6e8f0a1b";

TEST(ModelPortResume, TheInterruptedOperationIsSettledOnceThroughItsReceipt) {
  struct Case {
    const char* name;
    const char* provider;          // of the new run's requests
    std::int64_t billing_business;  // recorded with the interrupted run; the signed-in account is 7
    const char* receipt_status;     // nullptr: no receipt is asked for
    bool reconciled;
  };
  // The first two cases differ only in the receipt's status, the third only in the business id
  // recorded with the old run, and the fourth in the provider of the new run, although the old one
  // was managed.
  const std::vector<Case> cases = {
      {"a completed receipt settles the operation", "kovra", 7, "completed", true},
      {"a receipt still in progress settles nothing", "kovra", 7, "in_progress", false},
      {"another business account is skipped", "kovra", 8, nullptr, false},
      {"an own-account run never looks a receipt up", "openai", 7, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LineCapture lines(dir / "stdout");
    FakeProvider provider;
    auto store = std::make_shared<store::Store>(open_state(dir / "state.sqlite"));
    seed_run(*store, "r-old");
    seed_run(*store, "r-1");
    {
      // The block releases the store before the port's jobs need it on the runtime's threads.
      auto locked = lock_for_test(*store);
      auto& db = locked.connection();
      // Three things make the operation a candidate: r-old is a managed run, its configuration
      // names the business that was billed, and its operation is still unresolved. r-1 gets none
      // of this.
      ASSERT_TRUE(
          db.exec("UPDATE runs SET provider='kovra' WHERE id='r-old';"
                  "INSERT INTO run_configurations VALUES('r-old','{\"cloud_context\":{\"billing_business_id\":" +
                  std::to_string(c.billing_business) +
                  "}}');"
                  "INSERT INTO model_provider_operations(id,run_id,provider,model,fingerprint,state) VALUES('" +
                  std::string(kOperation) + "','r-old','kovra','kovra-fast','f','unresolved');"));
      locked.state().capabilities.web_search = false;
    }
    auto credentials = std::make_shared<FakeCredentials>(provider.base_url());
    credentials->save("kovra", "managed-placeholder");
    credentials->save("openai", "sk-1");
    // kovra-fast maps to openai, which is why the receipt is expected under /providers/openai/.
    // The session's business id is fixed at 7 in FakeCredentials.
    credentials->set_session({{"kovra-fast", "openai"}}, provider.base_url());
    auto clock = std::make_shared<async::ManualClock>();
    // Replies are scripted in the order of the requests, so the receipt has to be pushed before
    // the two answers. Where no lookup is expected none is pushed, and the request count below
    // would expose one.
    if (c.receipt_status != nullptr) {
      provider.push(FakeReply::text(200, std::string(R"({"id":"resp_9","status":")") + c.receipt_status +
                                             R"(","usage":{"output_tokens":4}})"));
    }
    provider.push(answer("Hi"));
    provider.push(answer("Again"));
    async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
    PortServices services{store::line_jobs(store, runtime.blocking_executor()), credentials, clock, [] { return 0u; }};
    // r-1 is the run being executed and r-old the one it resumes.
    auto port = ModelPort::create(std::move(services), "c", "r-1", "r-old");
    // Two calls through one port: the second must not ask for the receipt again, not even when the
    // first lookup found it still in progress.
    for (int i = 0; i < 2; ++i) {
      agent_core::ports::ModelRequest request;
      request.settings.provider = c.provider;
      request.settings.model = std::string(c.provider) == "kovra" ? "kovra-fast" : "gpt-5";
      request.messages.push_back(agent_types::context::Message::from_text("user", "Go on"));
      auto result = runtime.block_on(port->call_with_new_id(std::move(request), [](ModelEvent) { return ok(); }, {}));
      ASSERT_TRUE(result) << result.error().message;
    }
    const auto requests = provider.requests();
    // One receipt request plus two model calls make 3, without a lookup 2. A wrong count stops the
    // test here, before requests[0] is read.
    ASSERT_EQ(requests.size(), c.receipt_status != nullptr ? 3u : 2u);
    if (c.receipt_status != nullptr) {
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].target, std::string("/providers/openai/receipts/") + kOperation);
    }
    auto locked = lock_for_test(*store);
    auto& db = locked.connection();
    // COALESCE is needed because joining a NULL response_id would turn the whole SQL text into
    // NULL; an unsettled row reads "unresolved|".
    EXPECT_EQ(rows_of(db, "SELECT state || '|' || COALESCE(response_id,'') FROM model_provider_operations"),
              std::vector<std::string>{c.reconciled ? "reconciled|resp_9" : "unresolved|"});
    const auto events =
        rows_of(db, "SELECT run_id || '|' || payload FROM runtime_events WHERE kind='model.receipt_reconciled'");
    if (!c.reconciled) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    // The event belongs to r-old, the run that owns the operation, although r-1 made the call.
    EXPECT_EQ(events[0],
              std::string("r-old|{\"operation_id\":\"") + kOperation +
                  R"(","receipt":{"response_id":"resp_9","provider_status":"completed","usage":{"output_tokens":4}}})");
    // The event must reach the output as well as the table; the captured file may hold other
    // lines, so one match is enough.
    bool line_written = false;
    for (const auto& line : lines.lines()) line_written |= line.find("model.receipt_reconciled") != std::string::npos;
    EXPECT_TRUE(line_written);
  }
}

}  // namespace
}  // namespace kovra::runtime::model_port

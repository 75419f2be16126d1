// Results of calls that never ran, their finishing with journaled steps, and the catalogue ids.

#include <gtest/gtest.h>

#include "kovra/agent_core/failure.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/tools/dispatch.hpp"

namespace kovra::tools {
namespace {

using agent_core::ports::Task;

// Stands in for the step journal: starting and finishing a step succeed without recording
// anything, and reading gives back the result passed to the constructor. That result may be a list
// or an error, so one class serves both the working and the failing journal. The tests pass it to
// dispatch::execute with a result for a call that never ran, and separately check how tool ids are
// gathered from catalogue entries.
class Steps final : public agent_core::ports::StepJournal {
 public:
  explicit Steps(Result<std::vector<agent_core::ports::StepRecord>> steps) : steps_(std::move(steps)) {}
  Task<Result<void>> begin_step(std::string, std::uint64_t, json::Value) override { co_return ok(); }
  Task<Result<void>> finish_step(std::string, std::uint64_t, json::Value) override { co_return ok(); }
  Task<Result<std::vector<agent_core::ports::StepRecord>>> read_steps(std::string) override { co_return steps_; }

 private:
  Result<std::vector<agent_core::ports::StepRecord>> steps_;
};

TEST(Dispatch, ResultsOfCallsThatNeverRan) {
  const auto denied = dispatch::result(agent_core::Outcome::rejected, false, "tool_denied");
  EXPECT_EQ(json::to_string(denied.to_value()),
            R"({"outcome":"rejected","data":{"executed":false,"code":"tool_denied"},"evidence":null})");

  // execute is a coroutine, so the plain test function needs a runtime whose block_on drives it to
  // its end.
  async::Runtime runtime{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  agent_types::Invocation call;
  call.id = "inv-1";
  call.tool.id = "edit";
  // An empty list is a successful read with no steps, unlike the error used further down.
  auto journal = std::make_shared<Steps>(std::vector<agent_core::ports::StepRecord>{});
  auto finished = runtime.block_on(dispatch::execute(denied, journal, call));
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->execution.has_value());  // normalizing computes the summary
  // Finishing may add to the result but must leave the data that says the call was not executed.
  EXPECT_EQ(finished->data, denied.data);

  // When the steps can't be read, the whole call fails with the journal's message and the prepared
  // result is not returned.
  auto broken = std::make_shared<Steps>(agent_core::failure::plain("journal", "read failed"));
  auto failed = runtime.block_on(dispatch::execute(denied, broken, call));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "read failed");
}

TEST(Dispatch, ToolIds) {
  // The first entry gives "a" and the empty id, while the tool without an id and the one with the
  // number 3 are skipped. The last entry adds "a" again: order is kept and duplicates stay.
  const std::vector<json::Value> entries = {
      json::parse(R"({"tools":[{"id":"a"},{"id":""},{"name":"x"},{"id":3}]})").value(),
      json::parse(R"({"tools":[]})").value(),
      json::parse(R"({"tools":[{"id":"a"}]})").value(),
  };
  EXPECT_EQ(runtime::tool_ids(entries), (std::vector<std::string>{"a", "", "a"}));
  EXPECT_TRUE(runtime::tool_ids({}).empty());
}

}  // namespace
}  // namespace kovra::tools

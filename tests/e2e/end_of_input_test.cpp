// The end of input while work is still under way: the app closes the runtime's stdin right after a
// run finished, while the conversation's title request is still on its way to the provider. The
// runtime stops that request, waits for every task it started, and exits 0, every time.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// A failure that shows one time in a few needs rounds: the title answer comes back at a different
// moment of the shutdown in each.
TEST(EndOfInput, ClosingStdinRightAfterARunFinishedExitsCleanly) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeProvider provider;  // a title reply a round left unasked must not answer the next round's run
    TempDir data;
    provider.push(FakeReply::events(answer_frames("resp_" + std::to_string(round), {"Hello"})));
    auto title = FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Greeting\"})"}));
    title.header_delay = std::chrono::milliseconds(10 * (round % 4));
    provider.push(std::move(title));
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    auto run_id = session.start("Say hello", "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(run_id) << session.program().stderr_text();
    ASSERT_TRUE(session.event_of(*run_id, "run.finished")) << session.program().stderr_text();
    session.program().close_input();
    const auto status = session.program().wait_exit(30s);
    ASSERT_TRUE(status) << "still running after the end of its input";
    EXPECT_EQ(*status, 0) << session.program().stderr_text();
  }
}

}  // namespace
}  // namespace kovra::e2e

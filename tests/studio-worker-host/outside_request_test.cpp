// Outside requests against a scripted input: the request line and its ids, every other line kept
// in order for the request loop, the reply's outcomes, and the deadline paused while waiting.

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/studio_worker_host/outside_request.hpp"
#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

using namespace std::chrono_literals;

// Drives request_call without a real peer: replies come from the lines queued in script_, read
// through input_, and what is sent is recorded in written_. The request count lives in input_ and
// grows through a whole test, so a scripted reply must carry the number of its own call:
// kovra-worker-1 for the first fetch, kovra-worker-2 for the next. clock_ records the pauses of
// the deadline around the wait.
class ScriptedLines final : public LineSource {
 public:
  std::optional<std::string> read_line() override {
    // An empty script stands for the end of input, so a fetch with no reply queued fails instead
    // of blocking.
    if (lines.empty()) return std::nullopt;
    std::string line = lines.front();
    lines.pop_front();
    return line;
  }
  std::deque<std::string> lines;
};

class RecordedLines final : public LineSink {
 public:
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class OutsideRequestTest : public ::testing::Test {
 protected:
  // The reply must be in script_ before this is called, as the call reads until it finds it or the
  // input ends.
  std::string fetch(std::string_view params = R"({"connection":"x","url":"https://a.example/v"})") {
    return answer(request_call(channel_, "\"kovra/connections/fetch\"", params));
  }

  ScriptedLines script_;
  RecordedLines written_;
  ManualClock clock_;
  InputChannel input_{script_};
  // Holds pointers to the members above, so it is declared after them. It starts with an action
  // running, without which requests are refused.
  OutsideChannel channel_{&input_, &written_, &clock_, true};
};

TEST_F(OutsideRequestTest, OtherLinesWaitInOrderUntilTheReply) {
  // Only the sixth line is the reply. The third has another id, the fourth has the right id but
  // also a method, which makes it a request, and the fifth is an array, not an object. The last
  // line comes after the reply and must stay unread.
  script_.lines = {
      R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
      "not json",
      R"({"jsonrpc":"2.0","id":"kovra-worker-7","result":{}})",
      R"({"id":"kovra-worker-1","method":"echo"})",
      R"([{"id":"kovra-worker-1"}])",
      R"({"jsonrpc":"2.0","id":"kovra-worker-1","result":{"status":200,"headers":{},"body":"{}"}})",
      R"({"jsonrpc":"2.0","id":10,"method":"ping"})",
  };
  EXPECT_EQ(fetch(), R"({"status":200,"headers":{},"body":"{}"})");
  ASSERT_EQ(written_.lines.size(), 1u);
  EXPECT_EQ(written_.lines[0],
            R"({"jsonrpc":"2.0","id":"kovra-worker-1","method":"kovra/connections/fetch",)"
            R"("params":{"connection":"x","url":"https://a.example/v"}})");
  const std::deque<std::string> pending = {
      R"({"jsonrpc":"2.0","id":9,"method":"ping"})",
      "not json",
      R"({"jsonrpc":"2.0","id":"kovra-worker-7","result":{}})",
      R"({"id":"kovra-worker-1","method":"echo"})",
      R"([{"id":"kovra-worker-1"}])",
  };
  EXPECT_EQ(input_.pending, pending);
  // The loop takes the set-aside lines first, then the input again.
  EXPECT_EQ(input_.next_line(), pending.front());
  // Drops the four lines still set aside, so the next line has to come from the script.
  input_.pending.resize(0);
  EXPECT_EQ(input_.next_line(), R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
}

TEST_F(OutsideRequestTest, RepliesGiveTheResultOrTheirErrorMessage) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // The order matters, since the ids count up with the calls. A null result and a missing one both
  // give the empty text. An error member wins over a result, even when it is null, and a message
  // that is missing or not a string becomes studio_request_failed.
  const Case cases[] = {
      {R"({"id":"kovra-worker-1","result":{"b":1,"a":[2]}})", R"({"b":1,"a":[2]})"},
      {R"({"id":"kovra-worker-2","result":null})", ""},
      {R"({"id":"kovra-worker-3"})", ""},
      {R"({"id":"kovra-worker-4","result":"text"})", R"("text")"},
      {R"({"id":"kovra-worker-5","error":{"code":1,"message":"studio_connection_denied: Không được."},"result":1})",
       "error: studio_connection_denied: Không được."},
      {R"({"id":"kovra-worker-6","error":{"message":5}})", "error: studio_request_failed"},
      {R"({"id":"kovra-worker-7","error":null})", "error: studio_request_failed"},
  };
  for (const Case& c : cases) {
    script_.lines = {c.reply};
    EXPECT_EQ(fetch(), c.expected) << c.reply;
  }
  // The count is the number last used, so seven calls leave it at 7.
  EXPECT_EQ(input_.next_request, 7u);
  EXPECT_TRUE(input_.pending.empty());
}

TEST_F(OutsideRequestTest, TheDeadlineStandsStillWhileTheRuntimeAnswers) {
  // The time left to the action when the wait begins; the same amount must be handed back
  // afterwards.
  clock_.left = 1s;
  script_.lines = {R"({"id":"kovra-worker-1","result":{}})"};
  EXPECT_EQ(fetch(), "{}");
  // The end of input fails the call, and the deadline is given back all the same.
  EXPECT_EQ(fetch(), "error: studio_host_unavailable: Desktop đã đóng kết nối.");
  EXPECT_EQ(clock_.pauses, 2);
  // One entry for the call that was answered and one for the call that failed.
  EXPECT_EQ(clock_.resumed, (std::vector<ActionClock::Duration>{1s, 1s}));

  // Without a deadline there is nothing to give back.
  clock_.left.reset();
  // The id is 3 because the failed call had already used 2.
  script_.lines = {R"({"id":"kovra-worker-3","result":{}})"};
  EXPECT_EQ(fetch(), "{}");
  // Still the two entries from before: this call resumed nothing.
  EXPECT_EQ(clock_.resumed.size(), 2u);
}

TEST_F(OutsideRequestTest, RequestsOutsideAnActionAreRefusedBeforeAnyLine) {
  channel_.action_running = false;
  EXPECT_EQ(fetch(),
            "error: studio_request_outside_action: Lõi chỉ gọi dịch vụ ngoài được trong lúc một hành động "
            "đang chạy.");
  EXPECT_TRUE(written_.lines.empty());
  // The refusal comes before a number is taken, so the first request allowed below is still
  // kovra-worker-1.
  EXPECT_EQ(input_.next_request, 0u);
  EXPECT_EQ(clock_.pauses, 0);

  // A method that is not a string is sent as the empty text; params are sent as given.
  channel_.action_running = true;
  script_.lines = {R"({"id":"kovra-worker-1","result":{}})"};
  EXPECT_EQ(answer(request_call(channel_, "5", "[1,null]")), "{}");
  EXPECT_EQ(written_.lines.back(), R"({"jsonrpc":"2.0","id":"kovra-worker-1","method":"","params":[1,null]})");
  script_.lines = {R"({"id":"kovra-worker-2","result":{}})"};
  // Empty params would leave the line invalid as JSON, so null is sent in their place.
  EXPECT_EQ(answer(request_call(channel_, "\"m\"", "")), "{}");
  EXPECT_EQ(written_.lines.back(), R"({"jsonrpc":"2.0","id":"kovra-worker-2","method":"m","params":null})");
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing

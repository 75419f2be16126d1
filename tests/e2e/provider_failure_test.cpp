// Provider failures met by a whole run over the wire: the run ends failed with the notice's code as
// its reason, and the stored `run.failure` carries the notice the app shows, in the run's language.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// The replies are queued on the provider in order. The code is expected twice, as the run's end
// reason and in the stored notice.
struct Case {
  std::string name;
  std::vector<FakeReply> replies;
  std::string code;
  std::string title;
};

// Joins the parts into the JSON body without escaping, so no argument may contain a quote or a
// backslash.
FakeReply error_reply(int status, std::string_view type, std::string_view code, std::string_view message) {
  return FakeReply::text(status, R"({"error":{"message":")" + std::string(message) + R"(","type":")" +
                                     std::string(type) + R"(","code":")" + std::string(code) + R"("}})");
}

// Output has begun when the connection drops.
FakeReply cut_stream() {
  // Only the first two frames of the answer are sent, so the stream never reaches its closing
  // frames.
  const auto frames = answer_frames("resp_cut", {"Par"});
  auto reply = FakeReply::events({frames[0], frames[1]});
  reply.ending = FakeReply::Ending::cut;
  return reply;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    Case c{"rate_limited", {}, "provider_rate_limited", "Provider rate limit reached"};
    // Three equal replies, so that the retries meet the same failure and none of them finds the
    // queue empty or succeeds.
    for (int i = 0; i < 3; ++i)
      c.replies.push_back(error_reply(429, "rate_limit_error", "rate_limit_exceeded", "Slow down"));
    out.push_back(std::move(c));
  }
  {
    Case c{"server_error", {}, "provider_service_unavailable", "Model service interrupted"};
    for (int i = 0; i < 3; ++i) c.replies.push_back(error_reply(500, "server_error", "server_error", "Internal error"));
    out.push_back(std::move(c));
  }
  {
    Case c{"bad_key", {}, "provider_authentication_failed", "Model authentication needed"};
    // One reply only: no retry is provided for when the key is rejected.
    c.replies.push_back(error_reply(401, "invalid_request_error", "invalid_api_key", "Incorrect API key provided"));
    out.push_back(std::move(c));
  }
  {
    Case c{"cut_stream", {}, "model_response_uncertain", "Response outcome unresolved"};
    // Also a single reply, as the case expects an unresolved outcome once output has begun, not a
    // second request.
    c.replies.push_back(cut_stream());
    out.push_back(std::move(c));
  }
  return out;
}

// The parameter is an index into cases(), so each test builds its own Case and can move the
// replies out of it.
class ProviderFailure : public ::testing::TestWithParam<std::size_t> {};

// One program per case, so the cases' retry pauses run side by side under ctest.
TEST_P(ProviderFailure, EndsTheRunWithItsNotice) {
  {
    auto c = std::move(cases().at(GetParam()));
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    TempDir data;
    // Queued before the session starts, so the answers are in place when the first model request
    // arrives.
    for (auto& reply : c.replies) provider.push(std::move(reply));
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    auto run_id = session.start("Answer me", "0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(run_id) << session.program().stderr_text();
    auto finished = session.event_of(*run_id, "run.finished");
    ASSERT_TRUE(finished) << session.program().stderr_text();
    const auto& ended = finished->at("event").at("data");
    EXPECT_EQ(ended.at("status").as_string(), "failed") << json::to_string(ended);
    EXPECT_EQ(ended.at("reason").as_string(), c.code) << json::to_string(ended);

    // The notice is stored only, before the run's end.
    for (const auto& event : session.events_seen()) EXPECT_NE(event.at("kind").as_string(), "run.failure");
    auto stored = session.replay();
    ASSERT_TRUE(stored);
    // Points into the replayed events, so `stored` must stay alive and unchanged while the notice
    // is read.
    const json::Object* notice = nullptr;
    for (const auto& value : *stored) {
      const auto& event = value.as_object();
      // Skips other kinds and other runs. If nothing matches, the pointer stays null and the
      // assertion after the loop reports it.
      if (event.at("kind").as_string() != "run.failure" || event.at("run_id") != json::Value(*run_id)) continue;
      // A lower sequence than run.finished means that whoever reads the stored events in order
      // meets the notice before the run's end.
      EXPECT_LT(event.at("sequence").to_number<std::int64_t>(),
                finished->at("event").at("sequence").to_number<std::int64_t>());
      notice = &event.at("data").as_object();
    }
    ASSERT_NE(notice, nullptr);
    SCOPED_TRACE(json::to_string(json::Value(*notice)));
    EXPECT_EQ(notice->at("code").as_string(), c.code);
    EXPECT_EQ(notice->at("source").as_string(), "provider");
    EXPECT_EQ(notice->at("action"), json::Value("model_settings"));
    EXPECT_EQ(notice->at("title").as_string(), c.title);
  }
}

// The turn's model.failed event carries the failure's diagnostic: what the provider answered and
// the issue it was read as.
TEST(ProviderFailureEvent, ModelFailedCarriesTheDiagnostic) {
  FakeProvider provider;
  TempDir data;
  // The body is empty, so there is no error type or code to read: "rate_limited" has to come from
  // the status 429 alone.
  provider.push(FakeReply::text(429, ""));
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  auto run_id = session.start("Answer me", "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(run_id) << session.program().stderr_text();
  // Waits for the failed turn, not for the run's end, so one queued reply is enough.
  auto failed = session.event_of(*run_id, "model.failed");
  ASSERT_TRUE(failed) << session.program().stderr_text();
  const auto& diagnostic = failed->at("event").at("data");
  ASSERT_TRUE(diagnostic.is_object()) << json::to_string(diagnostic);
  EXPECT_EQ(diagnostic.at("http_status"), json::Value(429)) << json::to_string(diagnostic);
  EXPECT_EQ(diagnostic.at("provider_issue"), json::Value("rate_limited")) << json::to_string(diagnostic);
  // The event describes the first request, so the count is 1 whatever the run does next.
  EXPECT_EQ(diagnostic.at("attempts"), json::Value(1)) << json::to_string(diagnostic);
}

// The end of the range is exclusive: four cases give the indexes 0 to 3, and a case added to
// cases() is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, ProviderFailure, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           // Becomes the test's suffix, as in
                           // EndsTheRunWithItsNotice/rate_limited, so case names must be unique
                           // and use only letters, digits and underscores.
                           return cases().at(param.param).name;
                         });

}  // namespace
}  // namespace kovra::e2e

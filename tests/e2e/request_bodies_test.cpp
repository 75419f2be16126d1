// The bodies the provider receives over a conversation of several runs whose model calls tools,
// held to a recorded fixture: how the engine reads a turn's inputs (in one job or several, from a
// kept transcript or afresh) must never show in what it sends. What differs from run to run (ids,
// times, the data folder) is put in words first. KOVRA_RECORD_GOLDEN=1 writes the fixture anew.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

const std::string kGolden = std::string(KOVRA_TEST_DATA_DIR) + "/request_bodies.golden.txt";
constexpr std::string_view kThirdRequest = "6fa459ea-ee8a-4ca4-894e-db77e160355e";

FakeReply calling(const std::string& id, std::vector<ModelCall> asked) {
  return FakeReply::events(call_frames(id, asked));
}
FakeReply saying(const std::string& id, const std::string& text) {
  return FakeReply::events(answer_frames(id, {text}));
}

// Each id and time named by its first appearance, the data folder and what the machine's
// environment decides (the search path children get, the graphical session) by a word: two
// recordings of the same conversation then read the same on any machine, and a moved or repeated
// id still shows.
std::string normalised(const std::string& body, const std::string& data_dir) {
  static const std::regex kChildPath(R"re(child_path\\":\\"[^\\]*\\")re");
  static const std::regex kHostSession(R"re(host_graphical_session\\":\{[^}]*\})re");
  static const std::regex kVolatile(
      R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
  std::string text = std::regex_replace(body, kChildPath, R"(child_path\":\"<path>\")");
  text = std::regex_replace(text, kHostSession, R"(host_graphical_session\":<session>)");
  for (std::size_t at = text.find(data_dir); at != std::string::npos; at = text.find(data_dir, at)) {
    text.replace(at, data_dir.size(), "<data>");
  }
  std::map<std::string, std::string> names;
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kVolatile), end; it != end; ++it) {
    out.append(last, text.cbegin() + it->position());
    const std::string found = it->str();
    const bool time = found.find('T') != std::string::npos && found.find(':') != std::string::npos;
    auto [name, added] = names.emplace(found, "");
    if (added) name->second = std::string(time ? "<time-" : "<id-") + std::to_string(names.size()) + ">";
    out += name->second;
    last = text.cbegin() + it->position() + it->length();
  }
  out.append(last, text.cend());
  return out;
}

json::Object tool_params(const std::string& prompt, std::string_view request_id, const json::Value& conversation) {
  auto params = RunSession::start_params(prompt, std::string(request_id));
  params["settings"].as_object()["supports_tools"] = true;
  params["conversation_id"] = conversation;
  return params;
}

class RequestBodies : public ::testing::Test {
 protected:
  // Starts the run and waits for its end; answers its conversation.
  json::Value run_to_end(const json::Object& params) {
    auto started = session->start(params);
    EXPECT_TRUE(started) << session->program().stderr_text();
    if (!started) return nullptr;
    const std::string run_id(started->at("run_id").as_string());
    auto finished = session->event_of(run_id, "run.finished");
    EXPECT_TRUE(finished) << session->program().stderr_text();
    return started->at("conversation_id");
  }

  // Waits until the conversation's title was made, so no title request lands between two turns.
  void await_title() {
    ASSERT_TRUE(session->read_until([](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("kind") == json::Value("conversation.changed");
    }));
  }

  FakeProvider provider;
  TempDir data;
  std::unique_ptr<RunSession> session;
};

TEST_F(RequestBodies, AConversationWithToolCallsSendsTheRecordedBodies) {
  // Without a display the desktop reads as absent wherever the test runs.
  session = std::make_unique<RunSession>(std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                                                          std::vector<std::string>{"DISPLAY="}),
                                         data.path(), provider);
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();

  // First run: two calls in one answer (one to a tool the run does not have), one more call, then
  // the answer. Its title comes next.
  provider.push(calling("resp_1", {{"call_1", "agent_list", json::Object{}},
                                   {"call_2", "no_such_tool", json::Object{{"x", 1}}}}));
  provider.push(calling("resp_2", {{"call_3", "agent_list", json::Object{}}}));
  provider.push(saying("resp_3", "Nothing is running."));
  provider.push(saying("resp_t", R"({\"title\":\"Agents\"})"));
  const auto conversation = run_to_end(tool_params("Which agents are running?", kFirstRequest, nullptr));
  ASSERT_TRUE(conversation.is_string());
  await_title();

  // Two later runs of the conversation: one with a call, one answered at once.
  provider.push(calling("resp_4", {{"call_4", "agent_list", json::Object{}}}));
  provider.push(saying("resp_5", "Still none."));
  run_to_end(tool_params("And now?", kSecondRequest, conversation));
  provider.push(saying("resp_6", "Thanks noted."));
  run_to_end(tool_params("Thanks", kThirdRequest, conversation));

  std::string recorded;
  for (const auto& request : provider.requests()) {
    recorded += request.target + "\n" + normalised(request.body, data.path().string()) + "\n\n";
  }
  ASSERT_EQ(provider.requests().size(), 7u);

  if (const char* record = std::getenv("KOVRA_RECORD_GOLDEN"); record != nullptr && std::string(record) == "1") {
    std::ofstream(kGolden, std::ios::binary) << recorded;
    GTEST_SKIP() << "recorded " << kGolden;
  }
  std::ifstream in(kGolden, std::ios::binary);
  ASSERT_TRUE(in) << kGolden;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(recorded, golden.str());
}

}  // namespace
}  // namespace kovra::e2e

// The history index keeps up with a conversation someone works in without pause: turns one right
// after another through the installed runtime, each with a word of its own, and after the middle
// and the last turn a run whose model searches the conversation for the newest turn's word, a
// middle one's and the first's. The index moved while the turns left the store no quiet moment, so
// its backlog stays within a few steps, and each search finds its turn.
//
// KOVRA_TEST_TURNS sets the number of turns (60 here; scripts/history-under-load runs 500 against
// an optimised install, whose quick turns are the ones that leave the store no quiet moment: under
// the sanitizers a turn is slow enough to leave the feeder its pauses), KOVRA_TEST_INSTALLED_TREE
// another installed tree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace history_under_load {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// The entries the index may have left when a search starts: a few steps' worth.
constexpr int kMostBehind = 200;
constexpr std::string_view kSearchPrompt = "Find the turns that carried the words";

int turns_asked() {
  const char* text = std::getenv("KOVRA_TEST_TURNS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked >= 8 ? asked : 60;  // a middle turn apart from the first and the newest
}

// The word turn `n` carries, one token that no other turn's text holds.
std::string word(int n) { return "marker" + std::to_string(n) + "q"; }

// What the model answers, and the results of the searches it made, by call id.
struct Model {
  std::mutex lock;
  std::map<std::string, json::Value> found;
  bool searching = false;   // whether the run under way is a search's
  std::vector<int> wanted;  // the turns it looks for

  // A search's call for turn `n`, told apart from the earlier searches' calls the history holds.
  std::string call_id(int n) const { return "call_" + std::to_string(wanted.front()) + "_" + std::to_string(n); }

  FakeReply answer(const RecordedRequest& request) {
    const std::string& body = request.body;
    if (body.find("concise semantic title") != std::string::npos) {
      return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Words\"})"}));
    }
    if (body.find("Keep the complete JSON within an estimated budget of") != std::string::npos) {
      return FakeReply::events(answer_frames(
          "resp_s", {R"({\"goal\":\"Answer\",\"constraints_and_decisions\":[],\"completed\":[],)"
                     R"(\"in_progress_and_blocked\":[],\"next_steps\":[],\"resources\":[],)"
                     R"(\"exact_details_and_refs\":[]})"}));
    }
    std::lock_guard held(lock);
    // The history holds the earlier searches' prompts and results too: the run says what to do.
    if (!searching) return FakeReply::events(answer_frames("resp_a", {"Noted."}));
    bool answered = false;
    for (const int n : wanted) {
      if (auto output = call_output(body, call_id(n))) {
        found[word(n)] = std::move(*output);
        answered = true;
      }
    }
    if (answered) return FakeReply::events(answer_frames("resp_f", {"Found them."}));
    std::vector<ModelCall> calls;
    for (const int n : wanted) {
      calls.push_back({call_id(n), "conversation_search", json::Object{{"query", word(n)}}});
    }
    return FakeReply::events(call_frames("resp_c", calls));
  }
};

// Whether the search result holds a hit on the word.
bool hit(const json::Value& result, const std::string& text) {
  const auto* data = result.as_object().if_contains("data");
  const auto* entries = data != nullptr && data->is_object() ? data->as_object().if_contains("entries") : nullptr;
  if (entries == nullptr || !entries->is_array()) return false;
  for (const auto& entry : entries->as_array()) {
    if (json::to_string(entry).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(HistoryUnderLoad, SearchesAfterBackToBackTurnsFindTheNewestMiddleAndFirstTurn) {
  FakeProvider provider;
  auto model = std::make_shared<Model>();
  provider.otherwise([model](const RecordedRequest& request) { return model->answer(request); });
  provider.forget_bodies();
  TempDir data;
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                      installed_runtime_program(KOVRA_INSTALLED)),
                     data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();

  std::string conversation_id;
  auto run = [&](const std::string& prompt, int n, bool tools) -> bool {
    auto params = RunSession::start_params(prompt, numbered_request(n));
    if (!conversation_id.empty()) params["conversation_id"] = conversation_id;
    params["settings"].as_object()["supports_tools"] = tools;
    auto started = session.start(params);
    if (!started) return false;
    conversation_id = std::string(started->at("conversation_id").as_string());
    auto finished = session.event_of(std::string(started->at("run_id").as_string()), "run.finished");
    if (!finished) return false;
    const bool completed = finished->at("event").at("data").at("status") == json::Value("completed");
    if (!completed) ADD_FAILURE() << json::to_string(*finished);
    return completed;
  };

  const int turns = turns_asked();
  const int search_every = turns / 2;
  for (int n = 1; n <= turns; ++n) {
    ASSERT_TRUE(run("Turn " + std::to_string(n) + " carries the word " + word(n) + ".", n, false))
        << "turn " << n << ": " << session.program().stderr_text();
    if (n % search_every != 0) continue;
    SCOPED_TRACE("after turn " + std::to_string(n));
    // The index kept up while the turns went on: a feeder that waits for a quiet store is three
    // entries a turn behind by now, and leaves the whole backlog to the search's catch-up.
    const auto pending = stored_rows(data.path(), "SELECT COUNT(*) FROM history_pending");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_LE(std::stoi(pending.front()), kMostBehind) << "entries the index has yet to take";
    {
      std::lock_guard held(model->lock);
      model->searching = true;
      model->wanted = {n, n / 2, 1};
      model->found.clear();
    }
    ASSERT_TRUE(run(std::string(kSearchPrompt) + " " + std::to_string(n) + ".", 10000 + n, true))
        << session.program().stderr_text();
    std::lock_guard held(model->lock);
    model->searching = false;
    for (const int wanted : model->wanted) {
      const auto found = model->found.find(word(wanted));
      ASSERT_NE(found, model->found.end()) << "no search result for turn " << wanted;
      EXPECT_TRUE(hit(found->second, word(wanted))) << "turn " << wanted << ": " << json::to_string(found->second);
    }
  }
}

}  // namespace history_under_load
}  // namespace
}  // namespace kovra::e2e

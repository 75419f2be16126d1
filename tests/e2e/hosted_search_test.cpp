// A run with the provider's hosted web search over the wire: the stream's search frames reach the
// app as `web_search.activity`, the audit of a cut stream is kept in the history with its sources
// published as `message.sources`, and the run still completes from the provider's receipt.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

const std::string kSearchCall =
    R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"kovra news",)"
    R"("sources":[{"url":"https://news.example/a","title":"A"}]}})";

// The answer as the provider keeps it: the search, then the text citing its page.
const std::string kCompleted =
    R"({"id":"resp_h","status":"completed","usage":{"input_tokens":50,"output_tokens":9,"total_tokens":59},)"
    R"("output":[)" + kSearchCall +
    R"(,{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"First.",)"
    R"("annotations":[{"type":"url_citation","url":"https://news.example/a","title":"A","start_index":0,)"
    R"("end_index":6}]}]}]})";

// The search is streamed, then the connection drops before any text.
FakeReply searched_then_cut() {
  auto reply = FakeReply::events({
      R"({"type":"response.created","response":{"id":"resp_h","status":"in_progress","output":[]}})",
      R"({"type":"response.web_search_call.in_progress","item_id":"ws_1","output_index":0})",
      R"({"type":"response.output_item.done","output_index":0,"item":)" + kSearchCall + "}",
  });
  reply.ending = FakeReply::Ending::cut;
  return reply;
}

std::vector<json::Object> of_kind(const std::vector<json::Object>& events, const std::string& run_id,
                                  std::string_view kind) {
  std::vector<json::Object> out;
  for (const auto& event : events) {
    if (event.at("run_id") == json::Value(run_id) && event.at("kind").as_string() == kind) out.push_back(event);
  }
  return out;
}

// Reads the program's database once it has ended, with the key the test gave it.
class StateDatabase {
 public:
  explicit StateDatabase(const std::filesystem::path& data_dir) {
    auto opened = sqlite::Database::open((data_dir / "state.sqlite").string());
    if (!opened) throw std::runtime_error(opened.error().message);
    db_ = std::move(*opened);
    const std::string hex(64, 'a');
    if (auto keyed = db_.key(crypto::SecretBuffer(std::string_view(hex))); !keyed) {
      throw std::runtime_error(keyed.error().message);
    }
  }

  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message);
    for (;;) {
      auto row = stmt->step();
      if (!row) throw std::runtime_error(row.error().message);
      if (!*row) return out;
      out.emplace_back(stmt->column_text(0));
    }
  }

 private:
  sqlite::Database db_;
};

TEST(HostedSearch, ACutSearchIsAuditedAndTheRunCompletesFromItsReceipt) {
  FakeProvider provider;
  TempDir data;
  provider.push(searched_then_cut());
  provider.push(FakeReply::text(200, kCompleted));
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"News\"})"})));
  std::string run_id;
  std::string stream_id;
  {
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    auto params = RunSession::start_params("What is new?", "0f8fad5b-d9cb-469f-a165-70867728950e");
    auto& settings = params["settings"].as_object();
    settings["model"] = kSearchModel;
    settings["web_search"] = json::Object{};
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    run_id = std::string(started->at("run_id").as_string());

    auto finished = session.event_of(run_id, "run.finished");
    ASSERT_TRUE(finished) << session.program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed")
        << json::to_string(finished->at("event").at("data"));
    const auto events = session.events_seen();

    // The answer recovered from the receipt is the run's message.
    const auto completed = of_kind(events, run_id, "message.completed");
    ASSERT_EQ(completed.size(), 1u);
    stream_id = std::string(completed[0].at("data").at("id").as_string());
    EXPECT_EQ(completed[0].at("data").at("message").at("content").as_string(), "First.");

    // Each state of the search, named by the model request it belongs to.
    const auto searches = of_kind(events, run_id, "web_search.activity");
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(json::to_string(searches[0].at("data")),
              R"({"id":"ws_1","request_id":")" + stream_id +
                  R"(","status":"running","action":null,"query":null,"queries":[],"url":null,"pattern":null,"error_code":null})");
    EXPECT_EQ(json::to_string(searches[1].at("data")),
              R"({"id":"ws_1","request_id":")" + stream_id +
                  R"(","status":"completed","action":"search","query":"kovra news","queries":[],"url":null,"pattern":null,"error_code":null})");

    // The audit of the cut stream: its sources and the provider's identity of the response.
    const auto sources = of_kind(events, run_id, "message.sources");
    ASSERT_EQ(sources.size(), 1u);
    auto audit = sources[0].at("data").as_object();
    EXPECT_TRUE(audit.at("created_at").is_string());
    audit["created_at"] = "T";
    EXPECT_EQ(json::to_string(json::Value(audit)),
              R"({"id":")" + stream_id + R"(","citations":[],"sources":[{"url":"https://news.example/a","title":"A"}],)"
                  R"("created_at":"T","provider_response_id":"resp_h","provider_usage":null})");

    // The stored events replay the same.
    auto stored = session.replay();
    ASSERT_TRUE(stored);
    std::size_t replayed = 0;
    for (const auto& value : *stored) {
      const auto& event = value.as_object();
      if (event.at("run_id") != json::Value(run_id)) continue;
      const auto kind = event.at("kind").as_string();
      if (kind == "web_search.activity" || kind == "message.sources") ++replayed;
    }
    EXPECT_EQ(replayed, 3u);

    session.program().close_input();
    ASSERT_EQ(session.program().wait_exit(), 0);
  }

  StateDatabase db(data.path());
  const auto audits = db.texts(
      "SELECT json_extract(payload,'$.ui_response_id')||' '||json_extract(payload,'$.parts[0].kind')||' '||"
      "json_extract(payload,'$.parts[0].value.response_audit.hosted_response.response_id') FROM transcript "
      "WHERE kind='response_audit' AND run_id='" + run_id + "'");
  EXPECT_EQ(audits, std::vector<std::string>{stream_id + " provider resp_h"});
  // The person's activity list shows the search as it ran and as it ended.
  EXPECT_EQ(db.texts("SELECT kind FROM activities WHERE run_id='" + run_id + "' AND kind='search'").size(), 2u);
  EXPECT_EQ(db.texts("SELECT response_id||' '||state FROM model_provider_operations WHERE id='" + stream_id + "'"),
            std::vector<std::string>{"resp_h received"});
}

}  // namespace
}  // namespace kovra::e2e

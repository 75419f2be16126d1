// A run with the provider's hosted web search over the wire: the stream's search frames reach the
// app as `web_search.activity`, the pages the answer cites as it streams go out as
// `message.sources` and show in the start-up snapshot while the run is under way, and the audit of
// a cut stream is kept in the history with its sources, the run still completing from the
// provider's receipt.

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
std::string completed_response(const std::string& id, const std::string& text = "First.") {
  return R"({"id":")" + id +
         R"(","status":"completed","usage":{"input_tokens":50,"output_tokens":9,"total_tokens":59},)"
         R"("output":[)" +
         kSearchCall +
         R"(,{"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":")" + text +
         R"(",)"
         R"("annotations":[{"type":"url_citation","url":"https://news.example/a","title":"A","start_index":0,)"
         R"("end_index":6}]}]}]})";
}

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
  provider.push(FakeReply::text(200, completed_response("resp_h")));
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
                  R"(","status":"running","action":null,"query":null,"queries":[],"url":null,"pattern":null,)"
                  R"("error_code":null})");
    EXPECT_EQ(
        json::to_string(searches[1].at("data")),
        R"({"id":"ws_1","request_id":")" + stream_id +
            R"(","status":"completed","action":"search","query":"kovra news","queries":[],"url":null,"pattern":null,)"
            R"("error_code":null})");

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

std::string citation_frame(const std::string& title) {
  return R"({"type":"response.output_text.annotation.added","item_id":"msg_1","output_index":1,"content_index":0,)"
         R"("annotation_index":0,"annotation":{"type":"url_citation","url":"https://news.example/a","title":")" +
         title + R"(","start_index":0,"end_index":6}})";
}

std::string text_frame(const std::string& text) {
  return R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":")" +
         text + R"("})";
}

// The search and the cited text stream, then the provider holds the rest back until released. The
// model layer hands the citations on with the next piece of text.
FakeReply cited_then_held() {
  auto reply = FakeReply::events({
      R"({"type":"response.created","response":{"id":"resp_c","status":"in_progress","output":[]}})",
      R"({"type":"response.web_search_call.in_progress","item_id":"ws_1","output_index":0})",
      R"({"type":"response.output_item.done","output_index":0,"item":)" + kSearchCall + "}",
      text_frame("First."),
      citation_frame("A"),
      citation_frame("A, updated"),
      text_frame(" Then."),
      R"({"type":"response.completed","response":)" + completed_response("resp_c", "First. Then.") + "}",
  });
  reply.body.back().held = true;
  return reply;
}

TEST(HostedSearch, CitedPagesReachTheAppAndTheSnapshotWhileTheRunStreams) {
  FakeProvider provider;
  TempDir data;
  provider.push(cited_then_held());
  provider.push(FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"News\"})"})));
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  auto params = RunSession::start_params("What is new?", "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  auto& settings = params["settings"].as_object();
  settings["model"] = kSearchModel;
  settings["web_search"] = json::Object{};
  auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());

  // Each citation sends the stream's whole list, one entry per page: the later citation of the
  // page takes the earlier one's place. The citations come with the next piece of text, whose
  // line may follow theirs: the snapshot below holds what the app has been sent.
  int cited = 0;
  bool continued = false;
  std::optional<json::Value> second;
  auto all_sent = session.read_until([&](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    if (event == nullptr) return false;
    const auto& kind = event->at("kind").as_string();
    if (kind == "message.sources" && ++cited == 2) second = line;
    if (kind == "message.delta" && event->at("data").at("text").as_string() == " Then.") continued = true;
    return second.has_value() && continued;
  });
  ASSERT_TRUE(all_sent) << [&] {
    std::string seen;
    for (const auto& event : session.events_seen()) seen += json::to_string(json::Value(event)) + "\n";
    return seen + session.program().stderr_text();
  }();
  auto sources = second->at("event").at("data").as_object();
  const std::string stream_id(sources.at("id").as_string());
  EXPECT_TRUE(sources.at("created_at").is_string());
  sources["created_at"] = "T";
  const std::string citations =
      R"([{"url":"https://news.example/a","title":"A, updated","start":null,"end":null,"cited_text":null}])";
  EXPECT_EQ(json::to_string(json::Value(sources)),
            R"({"id":")" + stream_id + R"(","citations":)" + citations + R"(,"created_at":"T"})");

  // While the answer is held back, the snapshot names the one active run and what it streamed.
  ASSERT_TRUE(session.program().send(request("boot", "bootstrap")));
  auto boot = session.reply_to("boot");
  ASSERT_TRUE(boot && boot->as_object().contains("result")) << (boot ? json::to_string(*boot) : "");
  const auto& snapshot = boot->at("result").as_object();
  ASSERT_EQ(snapshot.at("active_runs").as_array().size(), 1u);
  const auto& active = snapshot.at("active_runs").as_array()[0].as_object();
  EXPECT_EQ(active.at("id").as_string(), run_id);
  EXPECT_EQ(active.at("status").as_string(), "running");
  EXPECT_EQ(active.at("model").as_string(), kSearchModel);
  EXPECT_TRUE(active.at("permissions").is_object());
  EXPECT_EQ(snapshot.at("active_run"), snapshot.at("active_runs").as_array()[0]);
  EXPECT_EQ(snapshot.at("stream_text").as_string(), "First. Then.");
  const auto& message = snapshot.at("stream_message").as_object();
  EXPECT_EQ(message.at("id").as_string(), stream_id);
  EXPECT_EQ(json::to_string(message.at("citations")), citations);

  provider.release();
  auto finished = session.event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session.program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status").as_string(), "completed");
  const auto completed = of_kind(session.events_seen(), run_id, "message.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].at("data").at("message").at("content").as_string(), "First. Then.");
  // The finished message keeps the citations and pages of the provider's own record of the answer.
  const auto& message_done = completed[0].at("data").at("message");
  EXPECT_EQ(json::to_string(message_done.at("citations")),
            R"([{"url":"https://news.example/a","title":"A","start":0,"end":6,"cited_text":null}])");
  EXPECT_EQ(json::to_string(message_done.at("sources")), R"([{"url":"https://news.example/a","title":"A"}])");

  // Once the run ended, nothing is active.
  ASSERT_TRUE(session.program().send(request("boot2", "bootstrap")));
  auto after = session.reply_to("boot2");
  ASSERT_TRUE(after && after->as_object().contains("result"));
  EXPECT_EQ(json::to_string(after->at("result").at("active_runs")), "[]");
  EXPECT_TRUE(after->at("result").at("active_run").is_null());
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(), 0);
}

}  // namespace
}  // namespace kovra::e2e

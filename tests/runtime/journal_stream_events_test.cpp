// Stream events through the journal: what each kind of a model stream becomes for the app and in
// the database, the provider's identity of a response, and a summary stream's compaction deltas.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using agent_types::hosted::Citation;
using agent_types::hosted::HostedActivity;
using agent_types::hosted::HostedTranscript;
using Rows = std::vector<std::string>;

// A journal with one answer stream whose provider operation was begun.
struct StreamFixture : JournalFixture {
  // The base fixture is complete before this member is initialised, so the journal and its
  // database are ready when start() writes the run.
  store::StartedRun started = start("req-1");

  StreamFixture() {
    // The last argument is false for an answer stream and true for a summary stream, as in the
    // compaction test below. Failures throw because gtest's ASSERT macros cannot be used in a
    // constructor.
    if (!run(journal->open_model_stream(started.run_id, "resp-1", false))) throw std::runtime_error("open");
    agent_types::settings::Settings settings;
    settings.provider = "openai";
    settings.model = "m1";
    if (!run(journal->begin_provider_operation(started.run_id, "resp-1", settings, "fp"))) {
      throw std::runtime_error("begin");
    }
  }

  Result<void> record(std::string stream, ports::ModelEvent event) {
    return run(journal->record_model_event(std::move(stream), std::move(event)));
  }

  // The kinds and payloads of the lines sent since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // taken() copies the whole list and removes nothing, so seen_ marks where the new lines begin:
    // with two lines already returned and three present now, only index 2 is parsed.
    const auto all = lines->taken();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const auto event = json::parse(all[i]).value();
      out.push_back(std::string(event.at("kind").as_string()) + " " + json::to_string(event.at("data")));
    }
    seen_ = all.size();
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

// The fields left unset here are the ones the expected line shows as null or as an empty queries
// list.
HostedActivity searching(std::string status) {
  HostedActivity activity;
  activity.id = "ws_1";
  activity.request_id = "resp-1";
  activity.status = std::move(status);
  activity.query = "kovra";
  return activity;
}

// Has a source but no citations, so the audit's message.sources line shows an empty citations list
// even though citations were recorded on the stream before it.
HostedTranscript audited() {
  HostedTranscript transcript;
  transcript.version = HostedTranscript::kVersion;
  transcript.response_id = "resp_p";
  transcript.sources = {{"https://a.example/", "A"}};
  transcript.usage = json::parse(R"({"input_tokens":3})").value();
  return transcript;
}

// The steps share one fixture and build on each other: the citation list grows from one page to
// two, and the second identity repeats the first. Reordering them would change the expected lines.
TEST(JournalStreamEvents, EachKindReachesTheAppAsItsEvent) {
  StreamFixture fx;
  // The first two citations share a URL and differ in title and range, so the second replaces the
  // first; the third has a new URL and is appended.
  const Citation first{"https://a.example/", "A", std::nullopt, std::nullopt, std::nullopt};
  const Citation retitled{"https://a.example/", "A2", 0, 4, std::nullopt};
  const Citation other{"https://b.example/", "B", std::nullopt, std::nullopt, std::nullopt};
  struct Step {
    const char* name;
    ports::ModelEvent event;
    Rows lines;  // with the stream's start time written as T
  };
  // An empty list of lines means the event is accepted but nothing goes to the app, as for the
  // tool piece and both identities.
  const std::vector<Step> steps = {
      {"text", ports::ModelEvent::TextDelta{"Hi"}, {R"(message.delta {"id":"resp-1","text":"Hi","created_at":"T"})"}},
      {"search",
       ports::ModelEvent::HostedActivity{searching("running")},
       {R"(web_search.activity {"id":"ws_1","request_id":"resp-1","status":"running","action":null,"query":"kovra",)"
        R"("queries":[],"url":null,"pattern":null,"error_code":null})"}},
      {"citation", ports::ModelEvent::Citation{first},
       {R"(message.sources {"id":"resp-1","citations":[{"url":"https://a.example/","title":"A","start":null,)"
        R"("end":null,"cited_text":null}],"created_at":"T"})"}},
      // A later citation of the same page takes the first one's place.
      {"same page", ports::ModelEvent::Citation{retitled},
       {R"(message.sources {"id":"resp-1","citations":[{"url":"https://a.example/","title":"A2","start":0,)"
        R"("end":4,"cited_text":null}],"created_at":"T"})"}},
      {"another page", ports::ModelEvent::Citation{other},
       {R"(message.sources {"id":"resp-1","citations":[{"url":"https://a.example/","title":"A2","start":0,)"
        R"("end":4,"cited_text":null},{"url":"https://b.example/","title":"B","start":null,"end":null,)"
        R"("cited_text":null}],"created_at":"T"})"}},
      {"audit", ports::ModelEvent::ResponseAudit{"openai:m1", audited()},
       {R"(message.sources {"id":"resp-1","citations":[],"sources":[{"url":"https://a.example/","title":"A"}],)"
        R"("created_at":"T","provider_response_id":"resp_p","provider_usage":{"input_tokens":3}})"}},
      {"tool piece", ports::ModelEvent::ToolDelta{0, json::Value()}, {}},
      {"identity", ports::ModelEvent::ResponseIdentity{"openai", "resp_p"}, {}},
      {"same identity again", ports::ModelEvent::ResponseIdentity{"openai", "resp_p"}, {}},
  };
  // The start time differs from one test run to the next, so it is read from the stream's row and
  // masked in the lines before they are compared.
  const auto created = fx.rows("SELECT created_at FROM model_streams WHERE id='resp-1'").at(0);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto recorded = fx.record("resp-1", step.event);
    ASSERT_TRUE(recorded) << recorded.error().message;
    auto sent = fx.sent();
    for (auto& line : sent) {
      // The search restarts from the front after each replacement and ends once no stamp is left,
      // so a line that holds the time more than once is masked throughout.
      for (auto at = line.find(created); at != std::string::npos; at = line.find(created))
        line.replace(at, created.size(), "T");
    }
    EXPECT_EQ(sent, step.lines);
  }
  // The audit is kept in the history; the identity on the provider operation.
  EXPECT_EQ(fx.rows("SELECT json_extract(payload,'$.provider')||' '||json_extract(payload,'$.ui_response_id') "
                    "FROM transcript WHERE kind='response_audit'"),
            Rows{"openai:m1 resp-1"});
  EXPECT_EQ(fx.rows("SELECT response_id FROM model_provider_operations WHERE id='resp-1'"), Rows{"resp_p"});
  // One search, three citations and one audit make five rows: a citation that replaces another
  // still adds an event of its own.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events WHERE kind IN ('web_search.activity','message.sources')"),
            Rows{"5"});
}

TEST(JournalStreamEvents, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string stream;
    ports::ModelEvent event;
    const char* error;
  };
  // The first two cases each change one half of the identity, the response id or the provider, and
  // keep the other, so either difference alone must be refused.
  const std::vector<Case> cases = {
      {"another response id", "resp-1", ports::ModelEvent::ResponseIdentity{"openai", "resp_other"},
       "Provider response identity changed"},
      {"another provider", "resp-1", ports::ModelEvent::ResponseIdentity{"anthropic", "resp_p"},
       "Provider response identity changed"},
      {"audit of a stream that is gone", "resp-gone", ports::ModelEvent::ResponseAudit{"openai:m1", audited()},
       "Streaming message no longer active"},
      {"search of a stream that is gone", "resp-gone", ports::ModelEvent::HostedActivity{searching("running")},
       "Streaming message no longer active"},
  };
  StreamFixture fx;
  // The identity has to be set first, since the first two cases are refused for differing from it.
  ASSERT_TRUE(fx.record("resp-1", ports::ModelEvent::ResponseIdentity{"openai", "resp_p"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = fx.record(c.stream, c.event);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message, c.error);
    // Checked after each case, so a line sent by a refused event is reported under that case's
    // name.
    EXPECT_EQ(fx.sent(), Rows{});
  }
  EXPECT_EQ(fx.rows("SELECT response_id FROM model_provider_operations WHERE id='resp-1'"), Rows{"resp_p"});
  EXPECT_EQ(fx.rows("SELECT count(*) FROM transcript WHERE kind='response_audit'"), Rows{"0"});

  // An operation no longer started (its stream was settled elsewhere) takes no identity either.
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(fx.started.run_id, "resp-2", false)));
  agent_types::settings::Settings settings;
  settings.provider = "openai";
  settings.model = "m1";
  // A second operation without an identity is needed here: on resp-1 the id resp_q would be
  // refused as a change, whatever the state of the operation.
  ASSERT_TRUE(fx.run(fx.journal->begin_provider_operation(fx.started.run_id, "resp-2", settings, "fp")));
  {
    // The block releases the guard before the journal is called again on the same store.
    auto guard = lock_for_test(*fx.db->store);
    ASSERT_TRUE(guard.connection().exec("UPDATE model_provider_operations SET state='unresolved' WHERE id='resp-2'"));
  }
  auto late = fx.record("resp-2", ports::ModelEvent::ResponseIdentity{"openai", "resp_q"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Provider response identity changed");
}

TEST(JournalStreamEvents, ASummaryStreamSendsCompactionDeltasUnderItsOwnId) {
  // The plain fixture opens no answer stream, so the count of model_streams below can be zero.
  JournalFixture fx;
  const auto run = fx.start("req-1");
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "sum-1", true)));
  // The identity sits between two text pieces to show that the deltas keep their order and that it
  // adds nothing to the summary's text. No provider operation was begun, and the identity is
  // accepted all the same.
  const std::vector<ports::ModelEvent> events = {ports::ModelEvent::TextDelta{"Earlier: "},
                                                 ports::ModelEvent::ResponseIdentity{"openai", "resp_s"},
                                                 ports::ModelEvent::TextDelta{"trip planning."}};
  for (const auto& event : events) ASSERT_TRUE(fx.run(fx.journal->record_model_event("sum-1", event)));
  Rows sent;
  for (const auto& line : fx.lines->taken()) {
    const auto event = json::parse(line).value();
    EXPECT_EQ(event.at("run_id"), json::Value(run.run_id));
    sent.push_back(std::string(event.at("kind").as_string()) + " " + json::to_string(event.at("data")));
  }
  // The response_id in each delta is the stream's own sum-1; the provider's resp_s does not
  // appear, not even in the identity delta.
  EXPECT_EQ(sent,
            (Rows{R"(context.compaction.delta {"kind":"text_delta","text":"Earlier: ","response_id":"sum-1"})",
                  R"(context.compaction.delta {"kind":"response_identity","provider":"openai","response_id":"sum-1"})",
                  R"(context.compaction.delta {"kind":"text_delta","text":"trip planning.","response_id":"sum-1"})"}));
  // A summary stream gets no row in model_streams; its text is read back through summary_stream
  // instead.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM model_streams"), Rows{"0"});
  EXPECT_EQ(*fx.run(fx.journal->summary_stream("sum-1")), "Earlier: trip planning.");
}

}  // namespace
}  // namespace kovra::runtime::journal

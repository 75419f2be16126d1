// The agent part of a conversation read (cards of its children, its own parent, the reports sent
// to it) held to golden JSON, and the children the engine's agent tools list with their usage.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_types/agents.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversation_page.hpp"
#include "kovra/runtime/store/conversation_read.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store::agent_views_test {
namespace {

using namespace kovra::runtime::store::testing;
using agent_types::agents::AgentKind;
using agent_types::agents::AgentReport;

// Seeds one SQLite state with a parent conversation and its children, then reads it back through
// the card, child link, tree, search and conversation readers. Views writes the rows with plain
// SQL, so a test can damage a single row and see which reader notices. The card test compares with
// a golden file, and the others compare with literal values. A Views object holds the store lock
// for its whole life, and its tests read through that same locked store or its connection.
const std::string kData = KOVRA_TEST_DATA_DIR;

// The variable only has to be set, even to an empty value: the golden is then overwritten and
// nothing is compared, so such a run proves nothing about the output. The added newline is part of
// the comparison.
void expect_golden(const json::Value& value, const std::string& name) {
  const std::string path = kData + "/" + name;
  const std::string text = json::to_pretty_string(value) + "\n";
  if (std::getenv("KOVRA_UPDATE_GOLDEN") != nullptr) {
    write_file(path, text);
    return;
  }
  EXPECT_EQ(text, read_file(path)) << "golden " << name;
}

// Member order matters. Members are built top down, so the directory exists before the database
// opens and the lock is taken before its connection is used. They are destroyed in reverse, which
// drops the lock and closes the store before the directory goes.
struct Views {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  Store::Locked store = lock_for_test(handle);
  sqlite::Database& db = store.connection();
  int links = 0;

  template <class... P>
  void exec(std::string_view sql, const P&... params) {
    // A failed statement throws with its SQL in the message. Most calls come from the constructor,
    // where gtest's ASSERT macros cannot be used because they return a value-less void.
    auto done = detail::exec(db, sql, params...);
    if (!done) throw std::runtime_error(std::string(sql) + ": " + done.error().message);
  }
  void conversation(std::string_view id, std::string_view title) {
    // Both times are constants, so the golden JSON does not change with the clock.
    exec("INSERT INTO conversations(id,title,created_at,updated_at) VALUES(?1,?2,'2026-03-01T08:00:00+00:00',"
         "'2026-03-01T08:10:00+00:00')",
         id, title);
  }
  void run(std::string_view id, std::string_view conversation, std::string_view model,
           std::string_view effort = "") {
    // The model under test goes into the stored settings, while the runs row below gets the fixed
    // model 'm'. A reader that took the column instead would return 'm' and fail the checks for
    // "m-docs".
    json::Object settings{{"provider", "openai"}, {"model", model}, {"locale", "vi"}};
    // Without an effort the key is left out altogether, not stored as an empty string.
    if (!effort.empty()) settings["reasoning_effort"] = effort;
    const std::string configuration = json::to_string(json::Object{{"settings", std::move(settings)}});
    // The run id doubles as the client request id, and every run starts as 'running' with the same
    // creation time, so time cannot tell two runs apart.
    exec("INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
         "VALUES(?1,?2,?1,'fp','running','openai','m','2026-03-01T08:00:01+00:00')",
         id, conversation);
    exec("INSERT INTO run_configurations(run_id,payload) VALUES(?1,?2)", id, std::string_view(configuration));
  }
  void link(std::string_view child, std::string_view parent, std::string_view name, std::string_view kind,
            std::string_view state, std::int64_t created_at, std::int64_t report = 0) {
    // Depth 1 and parent run 'r-p' are written for every link, whatever the parent. The invocation
    // id comes from the name: "docs" gives "inv-docs". Times are in milliseconds since 1970, and
    // report is a flag, 1 showing up as true in the card's JSON.
    exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
         "created_at,scope,report) VALUES(?1,?2,'r-p',?3,?4,?5,1,?6,?7,'{}',?8)",
         child, parent, "inv-" + std::string(name), name, kind, state, created_at, report);
  }
  void first_text(std::string_view conversation, std::string_view run, const std::string& text) {
    // This is the JSON of a user message with one text part. The run id is stored as given and
    // needs no row in runs, which the child "c-gone" relies on.
    const std::string payload =
        json::to_string(json::Object{{"role", "user"}, {"parts", json::Array{json::Object{{"type", "text"},
                                                                                         {"text", text}}}}});
    exec("INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES(?1,?2,'message',?3,"
         "'2026-03-01T08:00:02+00:00')",
         conversation, run, std::string_view(payload));
  }
  void report(std::string_view id, std::string_view child, std::string_view run, std::string_view status,
              std::string_view delivery, std::optional<std::string> created_at, std::string_view source = "run",
              std::optional<std::int64_t> read = std::nullopt, std::optional<std::string> error = std::nullopt) {
    // The payload is built with the product's own to_json, so it follows that format. Status,
    // name, kind and error live only in the payload; delivery, read sequence, source and time are
    // only columns.
    AgentReport r;
    r.id = id;
    r.parent_session = "p";
    r.child_session = child;
    r.child_run = run;
    r.name = "n-" + std::string(child);
    // The kind follows from the first letter of the child's id, so a helper's id has to start with
    // "h" and a conversation's must not, or the report would disagree with its link.
    r.kind = child.starts_with("h") ? AgentKind::helper : AgentKind::conversation;
    r.status = status;
    r.error = std::move(error);
    r.text = "report " + std::string(id);
    const std::string payload = r.to_json();
    exec("INSERT INTO agent_reports(id,parent_session,child_run,payload,delivery,read_sequence,source,created_at) "
         "VALUES(?1,'p',?2,?3,?4,?5,?6,?7)",
         id, run, std::string_view(payload), delivery, read, source, created_at);
  }

  // A parent with a running conversation child asked through a wrapped message longer than a card
  // line, an idle child with an empty title, a running helper waiting for an approval, and a child
  // whose run is gone; reports of every delivery.
  Views() {
    conversation("p", "Release 2.0");
    run("r-p", "p", "m-parent");
    conversation("c-docs", "Docs for 2.0");
    run("r-docs", "c-docs", "m-docs", "high");
    // 1767225600123 is 2026-01-01T00:00:00.123 UTC. This is the only link whose report flag is
    // set, which the parent check on "c-docs" expects as "report":true.
    link("c-docs", "p", "docs", "conversation", "running", 1767225600123, 1);
    // 35 characters, to which the loop adds 22 at a time: twelve rounds give 299, still under 300,
    // so a thirteenth brings it to 321.
    std::string ask = "Write the release notes for 2.0 and";
    while (ask.size() < 300) ask += " keep every line short";
    // Only this child's message is wrapped by from_parent; the other children store plain text.
    first_text("c-docs", "r-docs", agent_types::agents::from_parent("docs", ask + "\nsecond line"));
    // The first row's activity is not JSON, and the card test still needs the whole view to read.
    // Both rows share the time 't', so time cannot decide between them.
    exec("INSERT INTO activities(id,conversation_id,run_id,kind,title,created_at,activity) VALUES"
         "('a-1','c-docs','r-docs','tool','Old','t','not an activity'),"
         "('a-2','c-docs','r-docs','tool','Read','t','{\"kind\":\"read_file\",\"params\":{\"path\":\"NOTES.md\"},"
         "\"phase\":\"running\"}')");

    conversation("c-quiet", "");
    run("r-quiet", "c-quiet", "m-quiet");
    link("c-quiet", "p", "quiet", "conversation", "idle", 1767225600000);
    first_text("c-quiet", "r-quiet", "Tidy the changelog");

    conversation("h-scout", "A helper's own title");
    run("h-run", "h-scout", "m-scout", "low");
    link("h-scout", "p", "scout", "helper", "running", 1767225601000);
    // The helper's run row says 'running' like any other; only the pending approval marks it as
    // waiting. The denied one belongs to the same run and has a different command, so picking the
    // wrong row shows up in the card.
    exec("INSERT INTO approvals(id,run_id,action,reason,status) VALUES"
         "('ap-old','h-run','{\"tool\":\"shell\",\"command\":\"ls\"}','first','denied'),"
         "('ap-1','h-run','{\"tool\":\"shell\",\"command\":\"rm -rf build\",\"n\":1.5}','Removes files','pending')");

    // No run is added here and the message names "r-none", which has no row either. The cards
    // accept such a child, but child_links refuses one without a run.
    conversation("c-gone", "Lost run");
    link("c-gone", "p", "gone", "conversation", "failed", 1767225602000);
    first_text("c-gone", "r-none", "Check the links");

    report("rep-done", "c-docs", "r-docs", "completed", "pending", "2026-03-01T08:06:00+00:00");
    // The one report without a creation time, and the one with a read sequence and an error text.
    report("rep-failed", "c-quiet", "r-quiet", "failed", "queued", std::nullopt, "run", 7, "tool failed");
    report("rep-silent", "h-scout", "h-run", "cancelled", "silent", "2026-03-01T08:07:00+00:00");
    report("rep-withdrawn", "h-scout", "h-run-2", "interrupted", "withdrawn", "2026-03-01T08:07:30+00:00");
    // Newer than "rep-done" and also from "c-docs", but its run "r-docs-2" has no row. The child
    // list must still show "completed" for this child.
    report("rep-odd", "c-docs", "r-docs-2", "cancelled", "pending", "2026-03-01T08:08:00+00:00");
    // Shares the run of "rep-done" and is newer, but its source is "notice", so it must not
    // replace that report as the child's last one.
    report("rep-notice", "c-docs", "r-docs", "notice", "pending", "2026-03-01T08:09:00+00:00", "notice");
  }

  json::Value agents_of(std::string_view id) {
    // Gathers the three results under the keys the conversation read uses, so the two can be
    // compared field by field. A failed read throws instead of returning a partial object.
    auto cards = agent_links::agent_cards(db, id);
    if (!cards) throw std::runtime_error(cards.error().message);
    return json::Object{{"agents", cards->agents},
                        {"agent_parent", cards->agent_parent},
                        {"agent_reports", cards->agent_reports}};
  }
};

TEST(AgentViews, CardsParentAndReportsMatchGolden) {
  Views fx;
  expect_golden(fx.agents_of("p"), "agent_cards.golden.json");

  // The same part travels in the conversation read.
  auto read = get_conversation(fx.store, "p");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->at("agents"), fx.agents_of("p").at("agents"));
  EXPECT_EQ(read->at("agent_reports"), fx.agents_of("p").at("agent_reports"));

  // A child of either kind shows its parent; a parent is no child.
  EXPECT_EQ(json::to_string(fx.agents_of("c-docs").at("agent_parent")),
            R"({"session_id":"p","conversation_id":"p","title":"Release 2.0","name":"docs","kind":"conversation",)"
            R"("report":true})");
  EXPECT_EQ(fx.agents_of("h-scout").at("agent_parent").at("name"), json::Value("scout"));
  EXPECT_TRUE(fx.agents_of("p").at("agent_parent").is_null());
  // A child without children of its own gives an empty array, while a missing parent above gives
  // null.
  EXPECT_TRUE(fx.agents_of("c-docs").at("agents").as_array().empty());

  // A parent whose conversation is gone leaves its children on their own, in the read and in search.
  fx.exec("PRAGMA foreign_keys=OFF");
  // With enforcement off, the delete runs no foreign key action, so the link that names "p" as
  // parent can outlive the conversation it points to.
  fx.exec("DELETE FROM conversations WHERE id='p'");
  EXPECT_TRUE(fx.agents_of("c-docs").at("agent_parent").is_null());
  auto found = conversation_page(fx.db, json::Object{{"q", "Docs"}});
  ASSERT_TRUE(found) << found.error().message;
  // "Docs" matches the title "Docs for 2.0" and nothing else in the fixture.
  ASSERT_EQ(found->at("items").as_array().size(), 1u);
  EXPECT_TRUE(found->at("items").at(0).at("agent_parent").is_null());
}

TEST(AgentViews, ARunOrReportThatDoesNotReadEndsTheView) {
  struct Case {
    const char* name;
    const char* damage;
    // Null means both views must still read, an empty string means both must fail with whatever
    // message, and other text is the exact message expected of the cards.
    const char* error;
  };
  // The damage hits the run of the child "c-quiet" or a report, never the parent's own run, so a
  // failing read of "p" shows that one bad child row ends the whole view.
  const std::vector<Case> cases = {
      {"configuration not JSON", "UPDATE run_configurations SET payload='not json' WHERE run_id='r-quiet'", ""},
      {"configuration without settings reads defaults", "UPDATE run_configurations SET payload='{}' WHERE "
       "run_id='r-quiet'", nullptr},
      {"settings that do not read", "UPDATE run_configurations SET payload='{\"settings\":{\"model\":7}}' WHERE "
       "run_id='r-quiet'", ""},
      {"configuration missing", "DELETE FROM run_configurations WHERE run_id='r-quiet'", "Query returned no rows"},
      {"report payload not JSON", "UPDATE agent_reports SET payload='{' WHERE id='rep-done'", ""},
      // A report that is not shown is not read either.
      {"silent report payload damaged", "UPDATE agent_reports SET payload='{' WHERE id='rep-silent'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Views fx;
    fx.exec(c.damage);
    auto cards = agent_links::agent_cards(fx.db, "p");
    auto read = get_conversation(fx.store, "p");
    // Null has to be handled first, since the error text is dereferenced further down.
    if (c.error == nullptr) {
      EXPECT_TRUE(cards) << cards.error().message;
      EXPECT_TRUE(read) << read.error().message;
      continue;
    }
    ASSERT_FALSE(cards);
    EXPECT_FALSE(read);
    if (*c.error != '\0') {
      EXPECT_EQ(cards.error().message, c.error);
    }
  }
  // An unknown conversation keeps its refusal.
  Views fx;
  auto unknown = get_conversation(fx.store, "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "conversation_not_found");
}

TEST(AgentViews, ChildLinksSumUsageInLinkOrderWithTheNewestRunReport) {
  Views fx;
  // "c-gone" has no run, and one such child fails the whole list, as the first damage case below
  // shows.
  fx.exec("DELETE FROM agent_links WHERE child_session='c-gone'");
  // Creation times out of order: the list follows the order the links were made.
  fx.exec("UPDATE agent_links SET created_at=9 WHERE child_session='c-docs'");
  auto completed = [&](std::string_view conversation, std::string_view usage) {
    // Static, so ids count on over the calls: ev-1 and ev-2 belong to "c-docs" and ev-3 to
    // "h-scout". The negative sum case below updates ev-3 by id, so the order of these calls
    // matters.
    static int n = 0;
    const std::string payload = R"({"usage":{"usage":)" + std::string(usage) + R"(},"latency_ms":3,"truncated":false})";
    fx.exec("INSERT INTO runtime_events(id,conversation_id,run_id,kind,payload,created_at) VALUES(?1,?2,'r',"
            "'model.completed',?3,'t')",
            "ev-" + std::to_string(++n), conversation, std::string_view(payload));
  };
  completed("c-docs", R"({"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":40,"cache_creation_tokens":5},)"
                      R"("completion_tokens":20})");
  // A null cached count and a missing cache creation count both add zero to the sums.
  completed("c-docs", R"({"prompt_tokens":50,"prompt_tokens_details":{"cached_tokens":null},"completion_tokens":7})");
  completed("h-scout", R"({"prompt_tokens":12,"completion_tokens":3})");
  // Another event kind and another conversation count for nothing.
  fx.exec("INSERT INTO runtime_events(id,conversation_id,run_id,kind,payload,created_at) VALUES"
          "('ev-x','c-docs','r','model.started','{\"usage\":{\"usage\":{\"prompt_tokens\":999}}}','t'),"
          "('ev-y','p','r','model.completed','{\"usage\":{\"usage\":{\"prompt_tokens\":999}}}','t')");

  auto children = agent_links::child_links(fx.db, "p");
  ASSERT_TRUE(children) << children.error().message;
  ASSERT_EQ(children->size(), 3u);
  const auto& docs = (*children)[0];
  EXPECT_EQ(docs.link.name, "docs");
  EXPECT_EQ(docs.model, "m-docs");
  EXPECT_EQ(docs.effort, agent_types::settings::ReasoningEffort::high);
  // Two events, prompt 100+50=150, completion 20+7=27, cached 40+0 and cache creation 5+0.
  EXPECT_EQ(docs.usage, (agent_core::ports::AgentUsage{2, 150, 27, 40, 5}));
  // The notice is newer, but the newest report of a run is what the list shows.
  EXPECT_EQ(docs.last_report, (agent_core::ports::LastReport{"completed", std::nullopt}));
  EXPECT_EQ((*children)[1].link.name, "quiet");
  // A child with no completed model call has zero usage, not an error.
  EXPECT_EQ((*children)[1].usage, agent_core::ports::AgentUsage{});
  EXPECT_EQ((*children)[1].last_report, (agent_core::ports::LastReport{"failed", std::string("tool failed")}));
  EXPECT_EQ((*children)[2].usage, (agent_core::ports::AgentUsage{1, 12, 3, 0, 0}));
  EXPECT_EQ((*children)[2].effort, agent_types::settings::ReasoningEffort::low);

  // The sums come from the index on conversation and kind, not a scan of every event.
  const auto plan = rows_of(fx.db, "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM runtime_events WHERE "
                                   "conversation_id='c-docs' AND kind='model.completed'");
  // plan[0] is read next. SQLite words a plan with the index name and the columns it searches on,
  // so renaming the index or changing its leading columns changes the text looked for.
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan[0].find("INDEX events_conversation_kind (conversation_id=? AND kind=?)"), std::string::npos)
      << plan[0];

  struct Case {
    const char* name;
    const char* damage;
    // Every case here must fail; unlike in the test above, null only leaves the message open.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a child without any run", "UPDATE runs SET conversation_id='p' WHERE id='r-quiet'",
       "Query returned no rows"},
      {"a negative sum", "UPDATE runtime_events SET payload=json_set(payload,'$.usage.usage.completion_tokens',-99) "
       "WHERE id='ev-3'", "Agent usage is negative"},
      {"a run report that does not read", "UPDATE agent_reports SET payload='[]' WHERE id='rep-done'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint undoes each damage, so the cases share one fixture and its events. With
    // completion_tokens at -99, ev-3 is the only event of "h-scout" and its sum turns negative.
    fx.exec("SAVEPOINT damage");
    fx.exec(c.damage);
    auto failed = agent_links::child_links(fx.db, "p");
    // EXPECT, not ASSERT, so that the rollback below still runs when the read wrongly succeeds;
    // the next check then keeps error() from being called on a success.
    EXPECT_FALSE(failed);
    if (!failed && c.error != nullptr) {
      EXPECT_EQ(failed.error().message, c.error);
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
    fx.exec("ROLLBACK TO damage");
    fx.exec("RELEASE damage");
  }
}

TEST(AgentViews, LinkTimesAreUtcWithMillisecondsOnlyWhenThere) {
  EXPECT_EQ(agent_links::link_time(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(agent_links::link_time(1767225600123), "2026-01-01T00:00:00.123+00:00");
  EXPECT_EQ(agent_links::link_time(1767225600000), "2026-01-01T00:00:00+00:00");
  // Times before 1970 round down: -1 ms is the last millisecond of the previous day. Plain integer
  // division would give second 0 with a remainder of -1.
  EXPECT_EQ(agent_links::link_time(-1), "1969-12-31T23:59:59.999+00:00");
  // Milliseconds too large or too small for a calendar date give an empty string.
  EXPECT_EQ(agent_links::link_time(INT64_MAX), "");
  EXPECT_EQ(agent_links::link_time(INT64_MIN), "");
}

TEST(AgentViews, ADeletedChildLeavesTheTreeWithItsDescendants) {
  Views fx;
  fx.conversation("g-deep", "Below docs");
  fx.run("r-deep", "g-deep", "m-deep");
  // "g-deep" hangs below "c-docs", so it is reachable from "p" only through that child.
  fx.link("g-deep", "c-docs", "deep", "conversation", "idle", 1767225603000);
  auto names = [&]() {
    auto nodes = conversation_nodes(fx.db, "p");
    if (!nodes) throw std::runtime_error(nodes.error().message);
    std::vector<std::string> out;
    // Flattens two levels, each child followed by its own children, which is as deep as this
    // fixture goes.
    for (const auto& node : *nodes) {
      out.emplace_back(node.at("name").as_string());
      for (const auto& child : node.at("children").as_array()) out.emplace_back(child.at("name").as_string());
    }
    return out;
  };
  // Helpers are in no tree.
  EXPECT_EQ(names(), (std::vector<std::string>{"docs", "deep", "quiet", "gone"}));
  // Keeps the delete from setting off foreign key actions on the links or on "g-deep". Its
  // conversation is not deleted here, yet it must leave the tree because its parent is gone.
  fx.exec("PRAGMA foreign_keys=OFF");
  fx.exec("DELETE FROM conversations WHERE id='c-docs'");
  EXPECT_EQ(names(), (std::vector<std::string>{"quiet", "gone"}));
}

}  // namespace
}  // namespace kovra::runtime::store::agent_views_test

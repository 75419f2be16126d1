// Child agents written through the journal on the real store: spawn refusals leave nothing
// behind, messages travel through the inbox into a child run whose end reports to the parent, a
// failed start reports instead of stranding messages, and forks copy a conversation.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;
using agent_core::agents::MessageRequest;
using agent_core::agents::SpawnRequest;

// Scope used by input() unless a caller passes another. One spawn case swaps in full_access to get
// a wider grant, and the failed-start test passes "null". The text must be valid JSON, because
// input() calls value() on the parse result without checking it.
constexpr std::string_view kPermissions = R"({"version":3,"revision":1,"mode":"supervised"})";

// Starts a live parent run in a member initializer, so the run exists before any test body begins.
// Its helpers throw on failure instead of asserting, because gtest's ASSERT macros cannot be used
// in functions that return a value.
struct AgentFixture : JournalFixture {
  store::StartedRun parent = start("req-parent");

  // Runs raw SQL on the store's own connection, past the journal, to arrange states directly; no
  // journal method runs and so no event is published for the change. The guard is local, so the
  // lock is released before the next journal call.
  void exec(const std::string& sql) {
    auto guard = lock_for_test(*db->store);
    if (!guard.connection().exec(sql)) throw std::runtime_error(sql);
  }
  std::string one(const std::string& sql) {
    const auto found = rows(sql);
    return found.empty() ? std::string("<none>") : found.front();
  }
  // Counts the published lines of one kind by searching for the exact text "kind":"...", so it
  // depends on JSON written without a space after the colon. Counts are cumulative over the
  // fixture's life: a repeated spawn that publishes nothing still reads 1.
  std::size_t events(std::string_view kind) {
    std::size_t n = 0;
    for (const auto& line : lines->taken())
      n += line.find("\"kind\":\"" + std::string(kind) + "\"") != std::string::npos;
    return n;
  }

  // Builds a run input the store accepts by default. Journal calls that begin a run replace parts
  // of it: take_inbox puts the messages in place of the prompt and derives its own request id.
  agent_types::RunInput input(std::string session, std::string request, std::string_view permissions = kPermissions) {
    agent_types::RunInput in;
    in.session_id = std::move(session);
    in.request_id = std::move(request);
    in.prompt = "Look around";
    in.settings.model = "m1";
    in.grant.revision = 1;
    in.grant.principal = "desktop";
    in.grant.scope = json::parse(permissions).value();
    return in;
  }
  // Builds a request without sending it, so a test can change one property first. With max_depth 1
  // a child of the parent is allowed but a grandchild is not, and each call gets a fresh session
  // id.
  SpawnRequest spawn_request(std::string name, std::string invocation) {
    SpawnRequest request;
    request.parent_run = parent.run_id;
    request.parent_invocation = std::move(invocation);
    request.name = std::move(name);
    request.max_depth = 1;
    request.max_children = 20;
    // Reads request.name, not the parameter, which was moved from three lines earlier and no
    // longer holds the name.
    request.input = input(uuid::v4(), "spawn-" + request.name);
    return request;
  }
  // For spawns that must succeed; a refusal becomes an exception carrying the store's message.
  // Tests that expect a refusal call spawn_agent on the journal themselves to look at the error
  // code.
  ports::SpawnedAgent spawn(SpawnRequest request) {
    auto spawned = run(journal->spawn_agent(parent.conversation_id, std::move(request)));
    if (!spawned) throw std::runtime_error(spawned.error().message);
    return *spawned;
  }
};

TEST(JournalAgentWrites, RefusedSpawnsLeaveNoRowAndNoEvent) {
  struct Case {
    std::string name;
    // Changes the store, the request or both. It runs before the snapshots are taken, so what it
    // creates itself does not count as left behind by the refusal.
    std::function<void(AgentFixture&, SpawnRequest&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"parent ended", [](AgentFixture& fx, SpawnRequest&) {
         fx.exec("UPDATE runs SET status='completed' WHERE id='" + fx.parent.run_id + "'");
       }, "agent_parent_stopped"},
      {"parent stopping", [](AgentFixture& fx, SpawnRequest&) {
         // Here the parent run has been asked to stop but has not been set to an ended status; the
         // refusal has the same code as for an ended one.
         ASSERT_TRUE(fx.run(fx.journal->request_stop(fx.parent.run_id)));
       }, "agent_parent_stopped"},
      {"helper cannot start helpers", [](AgentFixture& fx, SpawnRequest&) {
         // Makes the parent conversation itself a helper at depth 1. A child of it would be at
         // depth 2, above the request's max_depth of 1.
         const auto grand = fx.start("req-grand");
         fx.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,"
                 "state,created_at,scope) VALUES('" + fx.parent.conversation_id + "','" + grand.conversation_id +
                 "','" + grand.run_id + "','inv-up','up','helper',1,'running',1,'null')");
       }, "agent_depth_exceeded"},
      {"name taken", [](AgentFixture& fx, SpawnRequest& request) {
         // The first child takes the name and is then set to idle, which shows that a name stays
         // taken even while its holder is not running.
         fx.spawn(fx.spawn_request(request.name, "inv-first"));
         fx.exec("UPDATE agent_links SET state='idle'");
       }, "agent_name_taken"},
      {"too many running", [](AgentFixture& fx, SpawnRequest& request) {
         // One child is already running and the limit is lowered to 1, so there is no room for a
         // second. The other child has a different name, so the name check cannot be what refuses.
         fx.spawn(fx.spawn_request("other", "inv-other"));
         request.max_children = 1;
       }, "agent_limit_children"},
      {"write scopes overlap", [](AgentFixture& fx, SpawnRequest& request) {
         // The scopes are different strings, but "src" contains "src/app", so the overlap has to
         // be found by path containment and not by equality.
         auto first = fx.spawn_request("other", "inv-other");
         first.write_scope = {"src/app"};
         fx.spawn(std::move(first));
         request.write_scope = {"src"};
       }, "agent_write_scope_conflict"},
      {"grant wider than the parent's", [](AgentFixture& fx, SpawnRequest& request) {
         // Rebuilds the input with the same session and request ids, so the scope's mode is the
         // one thing that differs from an acceptable request.
         request.input = fx.input(request.input.session_id, request.input.request_id,
                                  R"({"version":3,"revision":1,"mode":"full_access"})");
       }, "agent_grant_wider"},
      {"fork without a call", [](AgentFixture&, SpawnRequest& request) { request.fork = true; },
       "agent_context_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so links and ended runs from one arrangement cannot cause the
    // refusal in the next.
    AgentFixture fx;
    auto request = fx.spawn_request("scout", "inv-scout");
    c.arrange(fx, request);
    // Snapshots are compared instead of expecting empty tables, since some arrangements spawn a
    // child or start a run of their own and so already have links, runs and events.
    const auto links = fx.rows("SELECT child_session FROM agent_links");
    const auto runs = fx.rows("SELECT id FROM runs");
    const auto spawned = fx.events("agent.spawned");
    // Copied now because the request is moved into spawn_agent, and the id is needed afterwards to
    // look for a conversation row.
    const auto child = request.input.session_id;
    auto refused = fx.run(fx.journal->spawn_agent(fx.parent.conversation_id, std::move(request)));
    ASSERT_FALSE(refused);
    // The code is compared exactly, so a case refused for some other reason fails here even though
    // nothing was written.
    EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
    EXPECT_EQ(fx.rows("SELECT child_session FROM agent_links"), links);
    EXPECT_EQ(fx.rows("SELECT id FROM runs"), runs);
    EXPECT_EQ(fx.one("SELECT count(*) FROM conversations WHERE id='" + child + "'"), "0");
    EXPECT_EQ(fx.events("agent.spawned"), spawned);
  }
}

TEST(JournalAgentWrites, SpawnCreatesTheChildOncePerInvocation) {
  AgentFixture fx;
  auto request = fx.spawn_request("scout", "inv-scout");
  request.report = true;  // a helper never reports by flag
  request.write_scope = {"docs"};
  const auto first = fx.spawn(request);
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.link.parent_session, fx.parent.conversation_id);
  EXPECT_EQ(first.link.depth, 1u);
  EXPECT_FALSE(first.link.report);
  EXPECT_EQ(first.run.session_id, request.input.session_id);
  EXPECT_EQ(first.run.status, "running");
  // Spawning also records the child's run in agent_parent_runs, a table separate from the link.
  EXPECT_EQ(fx.one("SELECT count(*) FROM agent_parent_runs WHERE run_id='" + first.run.id + "'"), "1");
  EXPECT_EQ(fx.events("agent.spawned"), 1u);

  // The same call again, after the parent run ended, answers the same child and publishes nothing.
  fx.exec("UPDATE runs SET status='completed' WHERE id='" + fx.parent.run_id + "'");
  // Gives the retry a different session id while the parent run and invocation stay the same. The
  // equal link below then shows that the invocation finds the child, and that no conversation is
  // made for the new id.
  request.input.session_id = uuid::v4();
  // A first spawn from an ended parent is refused, yet this one succeeds, so the lookup of an
  // existing child has to come before the check of the parent's status. Swapping them would break
  // retries.
  const auto again = fx.spawn(request);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.link, first.link);
  EXPECT_EQ(again.run.id, first.run.id);
  EXPECT_EQ(fx.events("agent.spawned"), 1u);
}

// A job that fails after it began a run (and published "run.started" inside its transaction)
// leaves no run and sends no event line.
TEST(JournalAgentWrites, ASpawnFailingAfterItsRunBeganLeavesNothing) {
  // Sets up a collision that is not noticed until late: the conversation named as the child
  // already has a link under another parent, so the new link breaks a unique constraint after the
  // run was begun.
  AgentFixture fx;
  const auto other = fx.start("req-other");
  const auto taken = fx.start("req-taken");
  fx.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
          "created_at,scope) VALUES('" + taken.conversation_id + "','" + other.conversation_id + "','" + other.run_id +
          "','inv-elsewhere','elsewhere','helper',1,'idle',1,'null')");
  // Ends the run already in that conversation, so that it does not stand in the way of the new run
  // and the spawn gets as far as its link.
  fx.exec("UPDATE runs SET status='completed' WHERE id='" + taken.run_id + "'");
  auto request = fx.spawn_request("scout", "inv-scout");
  request.input.session_id = taken.conversation_id;
  const auto runs = fx.rows("SELECT id FROM runs");
  const auto events = fx.rows("SELECT count(*) FROM runtime_events");
  // Stored events and sent lines are checked separately: a rollback removes the rows, but a line
  // already handed out could not be taken back, so lines must wait for the commit.
  const auto lines = fx.lines->taken().size();
  auto failed = fx.run(fx.journal->spawn_agent(fx.parent.conversation_id, std::move(request)));
  ASSERT_FALSE(failed);
  // Makes sure the failure came from the constraint. An earlier refusal would also leave nothing
  // behind, and the checks below would then prove nothing about the rollback.
  EXPECT_NE(failed.error().message.find("UNIQUE"), std::string::npos) << failed.error().message;
  EXPECT_EQ(fx.rows("SELECT id FROM runs"), runs);
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events"), events);
  EXPECT_EQ(fx.lines->taken().size(), lines);
}

TEST(JournalAgentWrites, MessagesReachTheChildAndItsReportReachesTheParent) {
  AgentFixture fx;
  const auto child = fx.spawn(fx.spawn_request("scout", "inv-scout"));
  const auto session = child.link.child_session;

  // While the child runs, a message becomes an input of that run; the same message again
  // answers the same and writes nothing.
  const MessageRequest live{"msg-live", session, "Also check the docs", ports::InboxMode::follow_up, 20};
  auto delivered = fx.run(fx.journal->message_agent(live));
  ASSERT_TRUE(delivered) << delivered.error().message;
  // The first member is true because a running child took the message. A message that has to wait
  // answers a default MessageDelivery, as msg-2 does further down.
  EXPECT_EQ(*delivered, (ports::MessageDelivery{true, std::nullopt}));
  // The message id identifies the repeat. The query below expects exactly one row, so a second
  // insert would show.
  EXPECT_EQ(*fx.run(fx.journal->message_agent(live)), *delivered);
  EXPECT_EQ(fx.rows("SELECT run_id, kind FROM queued_inputs WHERE id='msg-live'"), Rows{child.run.id + "|follow_up"});

  // The child's run ends with the message unread: it goes back to the inbox, and the helper's
  // report is queued into the parent's running run.
  fx.exec("INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('" + session + "','" +
          child.run.id +
          R"(','message','{"role":"assistant","parts":[{"kind":"text","text":"Found three files."}]}','t'))");
  // The assistant row has to be in the transcript before this call, because ending the run makes
  // the report and takes its text from there.
  ASSERT_TRUE(fx.run(fx.journal->run_status(child.run.id, "completed", std::nullopt)));
  EXPECT_EQ(fx.one("SELECT state, run FROM agent_inbox WHERE id='msg-live'"), "pending|<null>");
  // The run is over, but the link still reads running while the returned message waits in the
  // inbox.
  EXPECT_EQ(fx.one("SELECT state FROM agent_links"), "running");
  EXPECT_EQ(fx.one("SELECT delivery FROM agent_reports"), "queued");
  EXPECT_EQ(fx.one("SELECT json_extract(payload,'$.text') FROM agent_reports"), "Found three files.");
  EXPECT_EQ(fx.one("SELECT count(*) FROM queued_inputs WHERE run_id='" + fx.parent.run_id +
                   "' AND kind='agent_report' AND status='pending'"),
            "1");
  EXPECT_EQ(fx.events("agent.reported"), 1u);

  // With no run in progress, a second message waits too, and one run takes both.
  const MessageRequest waiting{"msg-2", session, "And the tests", ports::InboxMode::follow_up, 20};
  EXPECT_EQ(*fx.run(fx.journal->message_agent(waiting)), ports::MessageDelivery{});
  EXPECT_EQ(*fx.run(fx.journal->children_with_inbox()), Rows{session});
  auto next = fx.run(fx.journal->take_inbox(fx.input(session, "ignored"), {}));
  // Two levels to check: the Result fails on an error, and the optional inside it is empty when
  // there was nothing to take.
  ASSERT_TRUE(next && *next) << (next ? "nothing taken" : next.error().message);
  // Message texts are joined in arrival order with a blank line between them and replace the "Look
  // around" prompt of the input.
  EXPECT_EQ((*next)->input.prompt, "Also check the docs\n\nAnd the tests");
  // The request id passed in is replaced by one built from the first message taken, "messages:"
  // plus msg-live.
  EXPECT_EQ(fx.one("SELECT client_request_id FROM runs WHERE id='" + (*next)->id + "'"), "messages:msg-live");
  // DISTINCT folds equal rows, so a single result means that both messages are taken and both name
  // the same run.
  EXPECT_EQ(fx.rows("SELECT DISTINCT state, run FROM agent_inbox"), Rows{"taken|" + (*next)->id});
  EXPECT_TRUE(fx.run(fx.journal->children_with_inbox())->empty());
  EXPECT_TRUE(*fx.run(fx.journal->is_parent_run((*next)->id)));

  // The parent takes its queued report: it enters the parent's journal and is read there.
  auto taken = fx.run(fx.journal->take_queued_inputs(fx.parent.run_id, "agent_report"));
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(fx.one("SELECT count(*) FROM transcript WHERE run_id='" + fx.parent.run_id + "' AND kind='agent_report'"),
            "1");
  // Until the parent takes the report this column is NULL; a value marks the report as read at a
  // place in the parent's journal.
  EXPECT_NE(fx.one("SELECT read_sequence FROM agent_reports"), "<null>");
  EXPECT_EQ(fx.events("agent.report_read"), 1u);
}

TEST(JournalAgentWrites, AChildRunThatCannotStartReportsItsMessagesToTheParent) {
  AgentFixture fx;
  const auto child = fx.spawn(fx.spawn_request("scout", "inv-scout"));
  const auto session = child.link.child_session;
  ASSERT_TRUE(fx.run(fx.journal->run_status(child.run.id, "completed", std::nullopt)));
  // Settles the report that the child's first run just produced, here and in the next statement,
  // so the count of pending agent_report inputs at the end covers the inbox failure alone.
  fx.exec("UPDATE queued_inputs SET status='consumed' WHERE kind='agent_report'");
  fx.exec("UPDATE agent_reports SET delivery='silent'");
  ASSERT_TRUE(fx.run(fx.journal->message_agent({"msg-1", session, "Retry", ports::InboxMode::follow_up, 20})));
  ASSERT_TRUE(fx.run(fx.journal->message_agent({"msg-2", session, "Again", ports::InboxMode::steer, 20})));

  // A run input the store refuses fails the whole take: nothing is begun, the messages still wait.
  const auto runs = fx.rows("SELECT id FROM runs");
  // The text "null" parses, so input() succeeds and the refusal comes from the store. The whole
  // take is one unit: if messages were marked taken before the failure, they would be lost without
  // a run.
  auto refused = fx.run(fx.journal->take_inbox(fx.input(session, "x", "null"), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fx.rows("SELECT id FROM runs"), runs);
  EXPECT_EQ(fx.rows("SELECT DISTINCT state FROM agent_inbox"), Rows{"pending"});

  // So the driver fails the inbox: the messages are final and the parent hears of it.
  auto report = fx.run(fx.journal->fail_inbox(session, "agent_run_failed"));
  ASSERT_TRUE(report && *report) << (report ? "no report" : report.error().message);
  // The number counts the messages failed by this call, msg-1 and msg-2, whatever their inbox
  // mode.
  EXPECT_EQ((*report)->text, "2 message(s) to this agent could not start a run.");
  EXPECT_EQ((*report)->error, "agent_run_failed");
  EXPECT_EQ((*report)->delivery, agent_types::agents::ReportDelivery::queued);
  EXPECT_EQ(fx.rows("SELECT DISTINCT state FROM agent_inbox"), Rows{"failed"});
  EXPECT_EQ(fx.one("SELECT state FROM agent_links"), "failed");
  EXPECT_EQ(fx.one("SELECT count(*) FROM queued_inputs WHERE run_id='" + fx.parent.run_id +
                   "' AND kind='agent_report' AND status='pending'"),
            "1");
  // A second call finds no waiting message and answers an empty optional, not an error, so
  // repeating it does not send the parent another report.
  EXPECT_FALSE(*fx.run(fx.journal->fail_inbox(session, "agent_run_failed")));
}

TEST(JournalAgentWrites, ParentsWithoutARunAreWokenWithTheirReports) {
  AgentFixture fx;
  const auto child = fx.spawn(fx.spawn_request("scout", "inv-scout"));
  // The parent must end before the child. With a live parent run the report would be queued into
  // it; without one it stays pending and the parent shows up in parents_with_reports.
  ASSERT_TRUE(fx.run(fx.journal->run_status(fx.parent.run_id, "completed", std::nullopt)));
  ASSERT_TRUE(fx.run(fx.journal->run_status(child.run.id, "failed", std::string("model_failed"))));
  EXPECT_EQ(fx.one("SELECT delivery FROM agent_reports"), "pending");
  EXPECT_EQ(*fx.run(fx.journal->parents_with_reports()), Rows{fx.parent.conversation_id});

  auto woken = fx.run(fx.journal->consume_reports(fx.input(fx.parent.conversation_id, "x")));
  ASSERT_TRUE(woken && *woken) << (woken ? "no run" : woken.error().message);
  // The new run opens with the report as its first transcript row, in place of a user prompt, so
  // the lowest sequence has to be of kind agent_report.
  EXPECT_EQ(fx.one("SELECT kind FROM transcript WHERE run_id='" + (*woken)->id + "' ORDER BY sequence LIMIT 1"),
            "agent_report");
  EXPECT_EQ(fx.one("SELECT status FROM queued_inputs WHERE run_id='" + (*woken)->id + "'"), "consumed");
  EXPECT_NE(fx.one("SELECT read_sequence FROM agent_reports"), "<null>");
  EXPECT_TRUE(fx.run(fx.journal->parents_with_reports())->empty());
  // The report has been read, so there is nothing to wake the parent for: the call succeeds with
  // an empty optional and begins no run.
  EXPECT_FALSE(*fx.run(fx.journal->consume_reports(fx.input(fx.parent.conversation_id, "y"))));
}

TEST(JournalAgentWrites, AnInterruptedHelperResumesWithItsReportWithdrawn) {
  AgentFixture fx;
  const auto child = fx.spawn(fx.spawn_request("scout", "inv-scout"));
  const auto session = child.link.child_session;
  // Ending the parent first keeps the helper's report pending. A report can be withdrawn here
  // because no parent run has received it.
  ASSERT_TRUE(fx.run(fx.journal->run_status(fx.parent.run_id, "completed", std::nullopt)));
  ASSERT_TRUE(fx.run(fx.journal->run_status(child.run.id, "interrupted", std::nullopt)));
  EXPECT_EQ(*fx.run(fx.journal->children_with_reports()), Rows{session});

  auto resumed = fx.run(fx.journal->withdraw_reports(fx.input(session, "x"), {"notes"}));
  ASSERT_TRUE(resumed && *resumed) << (resumed ? "not resumed" : resumed.error().message);
  // The new run names the interrupted one as the run it resumes, so the work continues from there
  // and does not start afresh.
  EXPECT_EQ((*resumed)->input.resume_run_id, child.run.id);
  EXPECT_EQ(fx.one("SELECT delivery FROM agent_reports"), "withdrawn");
  // The write scope given on resuming is stored on the link; the spawn had set none.
  EXPECT_EQ(fx.one("SELECT state, write_scope FROM agent_links"), R"(running|["notes"])");
  EXPECT_TRUE(fx.run(fx.journal->children_with_reports())->empty());
  // With its report withdrawn the helper is no longer a candidate, so a second attempt answers an
  // empty optional and cannot start a second run.
  EXPECT_FALSE(*fx.run(fx.journal->withdraw_reports(fx.input(session, "y"), {})));
}

// A restart interrupts every live run; a helper's interruption is reported like any run end, so
// the helper can be resumed afterwards.
TEST(JournalAgentWrites, ARestartLeavesInterruptedHelpersResumable) {
  AgentFixture fx;
  const auto child = fx.spawn(fx.spawn_request("scout", "inv-scout"));
  // The parent run is interrupted along with the child's, so the report has no live run to enter
  // and is pending, not queued.
  ASSERT_TRUE(fx.run(fx.journal->recover_startup()));
  EXPECT_EQ(fx.one("SELECT status FROM runs WHERE id='" + child.run.id + "'"), "interrupted");
  EXPECT_EQ(fx.one("SELECT state FROM agent_links"), "interrupted");
  EXPECT_EQ(fx.one("SELECT delivery FROM agent_reports"), "pending");
  EXPECT_EQ(*fx.run(fx.journal->children_with_reports()), Rows{child.link.child_session});
}

TEST(JournalAgentWrites, NoticesAndReportFlagsOfConversationChildren) {
  AgentFixture fx;
  auto request = fx.spawn_request("peer", "inv-peer");
  request.kind = agent_types::agents::AgentKind::conversation;
  const auto child = fx.spawn(request);
  // A helper under the same parent serves as the contrast: both calls below that work for the
  // conversation child are refused for this one.
  const auto helper = fx.spawn(fx.spawn_request("scout", "inv-scout"));

  auto notice =
      fx.run(fx.journal->record_report(agent_core::agents::NoticeRequest{"note-1", child.run.id, "Halfway there"}));
  ASSERT_TRUE(notice) << notice.error().message;
  EXPECT_EQ(*notice, ports::NoticeDelivery{});  // the parent's run takes it
  EXPECT_EQ(fx.one("SELECT source, delivery FROM agent_reports WHERE id='note-1'"), "notice|queued");
  auto from_helper =
      fx.run(fx.journal->record_report(agent_core::agents::NoticeRequest{"note-2", helper.run.id, "Hi"}));
  ASSERT_FALSE(from_helper);
  EXPECT_EQ(from_helper.error().code, "agent_notify_unsupported");

  // The two flags land in report and report_next, in that order.
  ASSERT_TRUE(fx.run(fx.journal->set_agent_report(child.link.child_session, true, true)));
  EXPECT_EQ(fx.one("SELECT report, report_next FROM agent_links WHERE name='peer'"), "1|1");
  // The helper's link exists, but for this call a child that is not a conversation counts as not
  // found.
  auto not_conversation = fx.run(fx.journal->set_agent_report(helper.link.child_session, true, false));
  ASSERT_FALSE(not_conversation);
  EXPECT_EQ(not_conversation.error().code, "agent_not_found");
}

// Adds a conversation worth forking: a tool call with its result, and stored outputs that refer to
// each other by id. The base is built first, so the parent's ids are ready for the constructor.
struct ForkFixture : AgentFixture {
  std::string output = uuid::v4();
  std::string inner = uuid::v4();

  ForkFixture() {
    const auto& run = parent.run_id;
    const auto& conversation = parent.conversation_id;
    // The outputs form a chain: the transcript names `output`, whose payload names `inner`. A fork
    // therefore has to follow ids inside outputs too. The third output is named nowhere and must
    // stay behind.
    exec("INSERT INTO tool_outputs VALUES('" + inner + "','" + conversation + "','" + run + "','deep')");
    exec("INSERT INTO tool_outputs VALUES('" + output + "','" + conversation + "','" + run + "','see " + inner + "')");
    exec("INSERT INTO tool_outputs VALUES('" + uuid::v4() + "','" + conversation + "','" + run + "','unnamed')");
    append(R"({"role":"assistant","parts":[{"kind":"call","id":"c1","name":"read","args":{}}]})");
    // The raw string is closed and reopened around the output id, so the id stands inside the
    // result's value as an ordinary word that the fork can find and rewrite.
    append(R"({"role":"tool","parts":[{"kind":"result","id":"c1","value":"stored as )" + output + R"("}]})");
  }
  // The payload is put between single quotes as it is, so it must not contain an apostrophe.
  void append(const std::string& payload) {
    exec("INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('" + parent.conversation_id +
         "','" + parent.run_id + "','message','" + payload + "','t')");
  }
  Result<void> fork(store::agent_links::ForkRequest request) {
    // Calls the store's fork directly, since the journal's fork_conversation takes no boundary.
    // The caller owns the transaction: it commits on success and rolls back on refusal, and a
    // failed commit is returned as the result.
    auto guard = lock_for_test(*db->store);
    auto tx = guard.transaction(sqlite::Begin::immediate);
    if (!tx) return std::move(tx).error();
    auto done = store::agent_links::fork(guard.connection(), request);
    if (done) return tx->commit();
    (void)tx->rollback();
    return done;
  }
};

TEST(JournalAgentWrites, AForkCopiesTheConversationWithNewIdentities) {
  ForkFixture fx;
  const std::string target = uuid::v4();
  // Display messages pair with their copies in order: the attachment goes to the second copy.
  for (const std::string content : {"m1", "m2", "m3"}) {
    fx.exec("INSERT INTO messages(id,conversation_id,role,content,created_at) VALUES('" + uuid::v4() + "','" +
            fx.parent.conversation_id + "','user','" + content + "','t')");
  }
  // The attachment is on the middle message, so pairing originals and copies in a wrong order,
  // such as reversed insertion with an offset, would move it to m1 or m3.
  fx.exec("INSERT INTO message_attachments(message_id,conversation_id,position,path,name,kind) SELECT id,"
          "conversation_id,0,'/w/a.txt','a.txt','file' FROM messages WHERE content='m2'");
  ASSERT_TRUE(fx.run(fx.journal->fork_conversation(fx.parent.conversation_id, target)));
  EXPECT_EQ(fx.rows("SELECT m.content||'|'||a.path FROM message_attachments a JOIN messages m ON m.id=a.message_id "
                    "WHERE a.conversation_id='" + target + "'"),
            std::vector<std::string>{"m2|/w/a.txt"});
  // The copies' ids are made in SQL: each a version 4 UUID of its own.
  const auto copied_ids = fx.rows("SELECT DISTINCT id FROM messages WHERE conversation_id='" + target + "'");
  // Distinct ids are compared with the number of source messages. If the SQL expression were
  // evaluated once for all rows, three messages would share one id and the count would be 1.
  EXPECT_EQ(std::to_string(copied_ids.size()),
            fx.one("SELECT count(*) FROM messages WHERE conversation_id='" + fx.parent.conversation_id + "'"));
  for (const auto& id : copied_ids) {
    // Index 14 is the version digit: eight characters, a hyphen, four characters and a hyphen come
    // before it. is_uuid is tested first, so a malformed short id never reaches the index. Lower
    // case matters because ids are matched by exact case when rewritten.
    EXPECT_TRUE(uuid::is_uuid(id) && id[14] == '4' && id.find_first_of("ABCDEF") == std::string::npos) << id;
  }
  const std::string copy_run = fx.one("SELECT id FROM runs WHERE conversation_id='" + target + "'");
  EXPECT_NE(copy_run, fx.parent.run_id);
  // The source run is live, but nothing executes its copy, so the copy is stored as interrupted.
  // Its request id holds both the target and the source run, which keeps it apart from the copies
  // in other forks.
  EXPECT_EQ(fx.one("SELECT client_request_id, status FROM runs WHERE id='" + copy_run + "'"),
            "fork:" + target + ":" + fx.parent.run_id + "|interrupted");
  EXPECT_EQ(fx.one("SELECT status FROM runs WHERE id='" + fx.parent.run_id + "'"), "running");
  EXPECT_EQ(fx.one("SELECT count(*) FROM transcript WHERE conversation_id='" + target + "'"),
            fx.one("SELECT count(*) FROM transcript WHERE conversation_id='" + fx.parent.conversation_id + "'"));
  // The named output and the output it names are copied under new ids, the unnamed one is not.
  EXPECT_EQ(fx.one("SELECT count(*) FROM tool_outputs WHERE conversation_id='" + target + "'"), "2");
  // The prefix "see " picks the copy of the outer output, the one the transcript names.
  const std::string copied = fx.one("SELECT id FROM tool_outputs WHERE conversation_id='" + target +
                                    "' AND payload LIKE 'see %'");
  EXPECT_NE(copied, fx.output);
  // Finding the new id in a copied row shows that the reference inside the payload was rewritten
  // along with the output's own id.
  EXPECT_EQ(fx.one("SELECT count(*) FROM transcript WHERE conversation_id='" + target + "' AND payload LIKE '%" +
                   copied + "%'"),
            "1");
  EXPECT_EQ(fx.one("SELECT json_extract(payload,'$.resume_run_id') FROM run_configurations WHERE run_id='" +
                   copy_run + "'"),
            "<null>");
}

TEST(JournalAgentWrites, ForkRefusals) {
  struct Case {
    std::string name;
    std::function<store::agent_links::ForkRequest(ForkFixture&)> request;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"target in use", [](ForkFixture& fx) {
         // The source serves as its own target, which is a conversation id already in use.
         return store::agent_links::ForkRequest{fx.parent.conversation_id, std::nullopt, fx.parent.conversation_id,
                                                true};
       }, "fork_target_exists"},
      {"nothing below the boundary", [](ForkFixture& fx) {
         // No transcript row lies below sequence 0, so the known conversation is refused with the
         // same code as an unknown one.
         return store::agent_links::ForkRequest{fx.parent.conversation_id, 0, uuid::v4(), true};
       }, "fork_source_unknown"},
      {"unknown source", [](ForkFixture&) {
         return store::agent_links::ForkRequest{uuid::v4(), std::nullopt, uuid::v4(), true};
       }, "fork_source_unknown"},
      {"ends between a call and its result", [](ForkFixture& fx) {
         // The highest sequence belongs to the tool result, and the boundary itself is not copied.
         // If the call is row 1 and the result row 2, a boundary of 2 copies the call alone and
         // leaves it unanswered.
         const auto last = std::stoll(fx.one("SELECT max(sequence) FROM transcript"));
         return store::agent_links::ForkRequest{fx.parent.conversation_id, last, uuid::v4(), true};
       }, "fork_boundary_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForkFixture fx;
    const auto conversations = fx.rows("SELECT id FROM conversations");
    auto refused = fx.fork(c.request(fx));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    // The refusal goes through the fixture's rollback, so this checks the state that a caller is
    // left with, not whether the fork wrote anything before refusing.
    EXPECT_EQ(fx.rows("SELECT id FROM conversations"), conversations);
  }
}

// An id counts when the characters around it cannot belong to an id. A quote, comma, space or full
// stop ends a token, while a leading "a" makes it part of a longer one, which is left alone.
TEST(JournalAgentWrites, OnlyWholeIdTokensAreRewritten) {
  const std::string id = "0123abcd-0000-4000-8000-00000000abcd";
  const std::map<std::string, std::string> ids = {{id, "new"}};
  struct Case {
    std::string text;
    std::string rewritten;
  };
  const std::vector<Case> cases = {
      {"see " + id + ".", "see new."},
      {"\"" + id + "\"," + id, "\"new\",new"},
      {"a" + id, "a" + id},            // part of a longer run of id characters
      {"0123ABCD-0000-4000-8000-00000000ABCD", "0123ABCD-0000-4000-8000-00000000ABCD"},  // exact case only
  };
  for (const auto& c : cases) EXPECT_EQ(store::agent_links::rewrite_ids(c.text, ids), c.rewritten) << c.text;
  // Searching follows the same rule as rewriting: the free-standing id is found and the one with
  // "a" in front is not. If the two differed, a fork could copy an output without renaming its
  // references.
  EXPECT_EQ(store::agent_links::id_tokens("x " + id + " a" + id), Rows{id});
}

}  // namespace
}  // namespace kovra::runtime::journal

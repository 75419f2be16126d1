// The conversation, submission and resource methods through the dispatcher, on a real state
// database, with the event lines they write captured.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/mcp_grant.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/transport/conversation_requests.hpp"
#include "kovra/runtime/transport/dispatch.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::transport {
namespace {

using store::testing::exec_ok;
using store::testing::open_state;
using store::testing::TempDir;
using store::testing::text_of;

// Sends named methods with JSON parameters through `dispatch` and compares the reply, the rows
// left in a SQLite database and the event lines written to a file. Each `ConversationMethods` test
// builds its own `Fixture`, seeds rows with plain SQL, makes its calls and reads the effects back,
// so no state is carried from one test to the next. The output redirect is not tied to a fixture
// object, so one fixture has to be gone before the next is built. The `ConversationRequests` tests
// call shared helpers directly and need no database.
constexpr std::string_view kSubmission = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Owns everything a dispatched call needs. Members are built in declaration order and destroyed in
// reverse, and that order matters: the folder outlives the database inside it, and the runtime
// exists before the services take its executors and is destroyed after them.
struct Fixture {
  // The subsystems are assembled from the services, so those come first. Output is redirected
  // before a test can make its first call, so that no event line is missed.
  Fixture() {
    services = program::assemble_services(
        {{}, runtime.blocking_executor(), runtime.executor(),
         std::make_shared<store::Store>(open_state(dir / "state.sqlite"))});
    subsystems = program::assemble_subsystems(services, runtime.executor());
    out_path = dir / "out.jsonl";
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rpc::redirect_output_for_tests(out);
  }
  // The redirect ends before the descriptor is closed, because a line written in between would go
  // to a closed number. The runtime is stopped in the body, while the services and subsystems are
  // still alive for work that is finishing.
  ~Fixture() {
    rpc::redirect_output_for_tests(-1);
    ::close(out);
    runtime.stop();
  }

  // Blocks until the method is done and turns both outcomes into one string: JSON text on success,
  // `code: message` on failure. One table can therefore hold both kinds of row. Where the message
  // equals the code, the text appears twice, as in `cursor_invalid: cursor_invalid`.
  std::string call(std::string method, json::Value params = json::Object{}) {
    auto outcome = runtime.block_on(dispatch(services, subsystems, std::move(method), std::move(params)));
    if (outcome) return json::to_string(*outcome);
    return outcome.error().code + ": " + outcome.error().message;
  }
  // The kinds of the event lines written so far.
  std::vector<std::string> lines() {
    // The file is opened anew on each call, so the result covers all lines since the fixture was
    // built, not just those since the last look.
    std::ifstream in(out_path);
    std::vector<std::string> kinds;
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      // A line that is not complete JSON is skipped, so it shows up as a missing entry in the
      // comparison and not as a crash.
      if (!parsed) continue;
      const auto& event = parsed->at("event");
      kinds.push_back(std::string(event.at("kind").as_string()) + " " +
                      std::string(event.at("conversation_id").as_string()));
    }
    return kinds;
  }
  // The store's lock is held for this one script and released on return; a guard kept longer would
  // stand in the way of the calls that follow.
  void sql(std::string_view text) {
    auto guard = lock_for_test(*services->store);
    exec_ok(guard.connection(), text);
  }
  // Gives the answer as text, which is why counts are compared with strings such as "1". It takes
  // the same short lock as `sql`.
  std::string ask(std::string_view text) {
    auto guard = lock_for_test(*services->store);
    return text_of(guard.connection(), text);
  }

  TempDir dir;
  std::filesystem::path out_path;
  // -1 stands for no file, the same value the destructor passes to end the redirect.
  int out = -1;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<const session::Subsystems> subsystems;
};

// Takes one blocked submission, whose id is also that of its message, through reading and
// cancelling. An unknown id is answered differently by the two methods: reading gives `null`,
// cancelling gives an error.
TEST(ConversationMethods, SubmissionReadsAndCancel) {
  Fixture f;
  f.sql("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','C','t','t');"
        "INSERT INTO messages VALUES('0f8fad5b-d9cb-469f-a165-70867728950e','c','user','hi','t');"
        "INSERT INTO conversation_submissions(id,conversation_id,message_id,fingerprint,request,binding,status,"
        "created_at) VALUES('0f8fad5b-d9cb-469f-a165-70867728950e','c','0f8fad5b-d9cb-469f-a165-70867728950e','f',"
        "'{}','{}','blocked','t')");
  const json::Object id{{"submission_id", kSubmission}};
  EXPECT_EQ(f.call("conversation.submission.get", json::Object{{"submission_id", "nope"}}), "null");
  EXPECT_NE(f.call("conversation.submission.get", id).find("\"status\":\"blocked\""), std::string::npos);
  const auto cancelled = f.call("conversation.submission.cancel", id);
  EXPECT_NE(cancelled.find("\"status\":\"cancelled\""), std::string::npos) << cancelled;
  // The change goes out as a line once, and is stored once.
  EXPECT_EQ(f.lines(), std::vector<std::string>{"conversation.submission.changed c"});
  EXPECT_EQ(f.ask("SELECT count(*) FROM runtime_events"), "1");
  EXPECT_EQ(f.call("conversation.submission.cancel", json::Object{{"submission_id", "nope"}}),
            "submission_not_found: submission_not_found");
}

// A command can be bound only while its receipt is `accepted`, so `late`, which is already
// running, is refused. Attachment paths are matched exactly: `/a/B.txt` is not taken for
// `/a/b.txt`.
TEST(ConversationMethods, RemoteContextAndAttachments) {
  Fixture f;
  f.sql("INSERT INTO remote_receipts VALUES('cmd','f','accepted',NULL,NULL,'t'),('late','f','running',NULL,NULL,'t');"
        "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','C','t','t');"
        "INSERT INTO messages VALUES('m','c','user','hi','t');"
        "INSERT INTO message_attachments(message_id,conversation_id,position,path,name,kind,origin) "
        "VALUES('m','c',0,'/a/b.txt','b.txt','file','local')");
  // Two binds of one id with different `extra` values show whether the second overwrites the
  // first; the read-back must still say `first`.
  const auto bind = [&](std::string id, std::string extra) {
    return f.call("submission.remote.bind",
                  json::Object{{"command", json::Object{{"command_id", id}, {"extra", extra}}}});
  };
  // The calls run while this array is being filled. Braced initializers are evaluated in written
  // order, so both binds are done before the stored command is read, and moving rows changes what
  // they test.
  const struct {
    std::string name;
    std::string outcome;
    std::string expected;
  } cases[] = {
      {"bound", bind("cmd", "first"), R"({"bound":true})"},
      {"bound again keeps the first", bind("cmd", "second"), R"({"bound":true})"},
      {"not accepted", bind("late", "x"), "remote_command_unavailable: remote_command_unavailable"},
      {"stored command", f.call("submission.remote.get", json::Object{{"submission_id", "cmd"}}),
       R"({"command_id":"cmd","extra":"first"})"},
      {"not remote", f.call("submission.remote.get", json::Object{{"submission_id", "other"}}), "null"},
      {"recorded", f.call("attachment.recorded", json::Object{{"message_id", "m"}, {"path", "/a/b.txt"}}),
       R"({"recorded":true})"},
      {"not that path", f.call("attachment.recorded", json::Object{{"message_id", "m"}, {"path", "/a/B.txt"}}),
       R"({"recorded":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.name;
}

// The backfill leaves a marker in `metadata` for each host, and that marker makes the second call
// queue nothing.
TEST(ConversationMethods, ResourceBackfillOncePerHost) {
  Fixture f;
  // The id is given in upper case and the marker's key holds it in lower case, so the same host
  // written in either case shares one marker.
  const json::Object host{{"host_id", "6FA459EA-EE8A-4CA4-894E-DB77E160355E"}};
  // Called while remote access is off, the method is refused and leaves no marker behind: the
  // first call after enabling still queues its full count.
  EXPECT_EQ(f.call("resources.backfill", host), "remote_disabled: remote_disabled");
  f.sql("UPDATE remote_configuration SET enabled=1;"
        "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','C','t','t'),('d','D','t','t');"
        "INSERT INTO messages VALUES('m1','c','assistant','','t'),('m2','c','assistant','','t'),"
        "('m3','d','assistant','','t');"
        "INSERT INTO conversation_resources(id,conversation_id,message_id,run_id,invocation_id,manifest,content,"
        "created_at) VALUES('r1','c','m1','r','i1','{}','x','t'),('r2','c','m2','r','i2','{}','x','t'),"
        "('r3','d','m3','r','i3','{}','x','t')");
  // Three resources lie in two conversations, `r1` and `r2` in `c` and `r3` in `d`. The reply of 2
  // matches the conversations, not the resources.
  EXPECT_EQ(f.call("resources.backfill", host), R"({"queued":2})");
  EXPECT_EQ(f.call("resources.backfill", host), R"({"queued":0})");
  EXPECT_EQ(f.ask("SELECT key FROM metadata WHERE key LIKE 'remote_resources_v1:%'"),
            "remote_resources_v1:6fa459ea-ee8a-4ca4-894e-db77e160355e");
}

TEST(ConversationMethods, ResultsPagesAndReveal) {
  Fixture f;
  // Rounds 0, 1 and 2 make `i0`, `i1` and `i2`. The first two belong to `c` and the last to
  // `other`, so a query that forgot to filter by conversation would show `i2`.
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string conversation = i == 2 ? "other" : "c";
    f.sql("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
          "arguments,state,result,result_sequence) VALUES('i" + n + "','" + conversation + "','r','resp','call" + n +
          "'," + n + ",1,'write','{}','finalized','{}'," + n + ")");
  }
  // Reduces a page to its ids in order. An error reply is not JSON and is returned as it is, so a
  // failed comparison prints the error itself.
  const auto ids = [](const std::string& reply) {
    auto page = json::parse(reply);
    std::string out;
    if (!page) return reply;
    for (const auto& item : page->at("items").as_array()) out += std::string(item.at("id").as_string()) + " ";
    return out;
  };
  EXPECT_EQ(ids(f.call("conversation.results", json::Object{{"id", "c"}})), "i1 i0 ");
  // Asking for `i0` gives a page without the newer `i1`. Asking for `i2`, which exists but in
  // another conversation, gives an empty page and not an error.
  EXPECT_EQ(ids(f.call("result.reveal", json::Object{{"id", "c"}, {"result_id", "i0"}})), "i0 ");
  EXPECT_EQ(ids(f.call("result.reveal", json::Object{{"id", "c"}, {"result_id", "i2"}})), "");
}

// `h1` and `h2` are helpers of `p`, so deleting `p` removes three conversations and leaves just
// `busy`.
TEST(ConversationMethods, DeletionAnnouncesEveryHelperAfterwards) {
  Fixture f;
  f.sql("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('p','P','t','t'),('h1','H','t','t'),"
        "('h2','H','t','t'),('busy','B','t','t');"
        "INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
        "created_at,scope) VALUES('h1','p','r','i1','a','helper',1,'done',0,'s'),('h2','p','r','i2','b','helper',1,"
        "'done',0,'s');"
        "INSERT INTO runs VALUES('rb','busy','q','f','running','x','y',NULL,'t')");
  // A conversation with a running run is not deleted, and the refusal writes no event line either.
  EXPECT_EQ(f.call("conversation.delete", json::Object{{"id", "busy"}}).find("deleted"), std::string::npos);
  EXPECT_TRUE(f.lines().empty());
  // Read after the refused attempt, so the difference below belongs to the successful deletion
  // alone. The counter moves by one for the whole tree, although three conversations go and three
  // lines are written.
  const auto before = f.services->conversation_changes.load();
  EXPECT_EQ(f.call("conversation.delete", json::Object{{"id", "p"}}), R"({"deleted":true})");
  EXPECT_EQ(f.lines(), (std::vector<std::string>{"conversation.deleted p", "conversation.deleted h1",
                                                 "conversation.deleted h2"}));
  EXPECT_EQ(f.services->conversation_changes.load(), before + 1);
  EXPECT_EQ(f.ask("SELECT count(*) FROM conversations"), "1");
  EXPECT_EQ(f.call("conversation.delete", json::Object{{"id", "p"}}),
            "conversation_not_found: Không tìm thấy cuộc trò chuyện.");
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// Each update carries a request id that gets a receipt. The receipt becomes `applied` when the
// change is made and stays `accepted` when the title or the archive state is refused.
TEST(ConversationMethods, UpdatesUnderTheirOwnReceipt) {
  Fixture f;
  f.sql("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','Old','t','t0')");
  const auto update = [&](std::string request, std::string kind, json::Value title, json::Value archived) {
    // The current `updated_at` is read right before each call. A value kept from the start could
    // be stale once a row above has been applied, and the update would be refused for that reason
    // instead of the one being tested.
    const std::string seen = f.ask("SELECT updated_at FROM conversations WHERE id='c'");
    return f.call("conversation.update",
                  json::Object{{"id", "c"}, {"expected_updated_at", seen}, {"client_request_id", request},
                               {"kind", kind}, {"payload", json::Object{{"title", title}, {"archived", archived}}}});
  };
  // The two-byte character separates bytes from characters. `fits` is 1 + 127 * 2 = 255 bytes in
  // 128 characters and is accepted; `wide` is 255 characters but 510 bytes and is refused, so the
  // limit counts bytes.
  std::string wide, fits = "x";
  for (int i = 0; i < 127; ++i) fits += "\xc3\xa9";
  for (int i = 0; i < 255; ++i) wide += "\xc3\xa9";
  const std::string refused_title = "conversation_update_refused: Tên hội thoại không hợp lệ.";
  // Row order matters, as the calls run in sequence. Request `b` is refused once for its long
  // title and then sent again with a valid one: its receipt is tied to the first parameters, so
  // the second attempt is a conflict and not a rename.
  const struct {
    std::string name;
    std::string outcome;
    std::string expected;
  } cases[] = {
      {"rename trims", update("a", "conversation.rename", "  Plan  ", nullptr), R"({"id":"c"})"},
      {"510 bytes", update("b", "conversation.rename", json::Value(wide), nullptr), refused_title},
      {"null title", update("c", "conversation.rename", nullptr, nullptr), refused_title},
      {"same request, other params", update("b", "conversation.rename", "Fine", nullptr),
       "conversation_update_refused: remote_command_conflict"},
      {"255 bytes", update("d", "conversation.rename", json::Value(fits), nullptr), R"({"id":"c"})"},
      {"archive", update("e", "conversation.archive", nullptr, true), R"({"id":"c"})"},
      {"archive without a state", update("f", "conversation.archive", nullptr, nullptr),
       "archive_state_required: archive_state_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected) << c.name;
  // The title left is the one from request `d`, the last rename applied. It replaced `Plan`, which
  // request `a` had stored without the surrounding spaces.
  EXPECT_EQ(f.ask("SELECT title FROM conversations"), fits);
  EXPECT_EQ(f.ask("SELECT archived FROM remote_conversation_state WHERE id='c'"), "1");
  EXPECT_EQ(f.ask("SELECT group_concat(id || ':' || status) FROM remote_receipts"),
            "a:applied,b:accepted,c:accepted,d:applied,e:applied,f:accepted");

  // A stale view is refused and leaves no receipt; a repeat of an applied request answers from
  // its receipt without touching the conversation.
  const json::Object stale{{"id", "c"},
                           {"expected_updated_at", "t0"},
                           {"client_request_id", "g"},
                           {"kind", "conversation.rename"},
                           {"payload", json::Object{{"title", "X"}, {"archived", nullptr}}}};
  EXPECT_EQ(f.call("conversation.update", stale), "conversation_update_refused: remote_revision_conflict");
  EXPECT_EQ(f.ask("SELECT count(*) FROM remote_receipts WHERE id='g'"), "0");
  const std::string moved = f.ask("SELECT updated_at FROM conversations");
  // Differs from the refused request just in its id and in the `updated_at` it expects, so the
  // success below comes from the fresh value.
  json::Object again = stale;
  again["client_request_id"] = "h";
  again["expected_updated_at"] = moved;
  EXPECT_EQ(f.call("conversation.update", again), R"({"id":"c"})");
  // The title is changed behind the method's back. If the repeat were carried out again instead of
  // being answered from its receipt, the title would go back to `X`.
  f.sql("UPDATE conversations SET title='Later'");
  EXPECT_EQ(f.call("conversation.update", again), R"({"id":"c"})");
  EXPECT_EQ(f.ask("SELECT title FROM conversations"), "Later");

  // One notice per applied change: the id, and the archive state of an archive.
  std::ifstream in(f.out_path);
  std::vector<std::string> data;
  for (std::string line; std::getline(in, line);) {
    data.push_back(json::to_string(json::parse(line)->at("event").at("data")));
  }
  // Five lines match the five calls that succeeded: `a`, `d`, `e` and then `h` twice, the repeat
  // being announced although it left the title alone. Refused requests write no line, and just the
  // archive names its new state.
  EXPECT_EQ(data, (std::vector<std::string>{R"({"id":"c"})", R"({"id":"c"})", R"({"id":"c","archived":true})",
                                            R"({"id":"c"})", R"({"id":"c"})"}));
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// Runs the same submission against a run that has stopped accepting and one that was asked to
// stop, each in a fresh fixture. Both must end in the same stored state.
TEST(ConversationMethods, SubmissionToAnEndingRunIsKeptBlocked) {
  const std::string grant =
      R"({"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]})";
  for (const bool stopping : {false, true}) {
    Fixture f;
    f.sql("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','C','t','t');"
          "INSERT INTO runs VALUES('r','c','q','f','running','kovra','m',NULL,'t')");
    // The registry entry shares the id `r` with the row in `runs`. The row describes the run in
    // the database, while the entry holds the live `accepting` and `stop_requested` flags that are
    // set next.
    auto& run = f.services->run_control.active_runs.runs.emplace("r", services::ActiveRun("c", {})).first->second;
    // Ending once its engine has returned, or stopped by the person: either way it takes nothing more.
    if (stopping) run.stop_requested->store(true);
    else run.accepting->store(false);
    auto params = json::parse(R"({"prompt":"later","submission_id":")" + std::string(kSubmission) +
                              R"(","conversation_id":"c","permissions":)" + grant + "}");
    // `rfind` with position 0 tests just the start of the reply. The submission is acknowledged
    // with its id here; what became of it has to be read from its row.
    EXPECT_EQ(f.call("conversation.submit", *params).rfind(R"({"submission_id":)", 0), 0u) << stopping;
    std::string outcome;
    // The status can settle after the reply, so the row is polled. The loop ends as soon as the
    // text starts with `blocked` and gives up after 2000 rounds of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && outcome.rfind("blocked", 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      outcome = f.ask("SELECT status||'|'||ifnull(error,'') FROM conversation_submissions");
    }
    EXPECT_EQ(outcome, "blocked|Tác vụ đang kết thúc; nội dung đã được giữ.") << stopping;
    // The prompt must not be queued for a run that will not take it up; it is kept in the
    // submission alone.
    EXPECT_EQ(f.ask("SELECT count(*) FROM queued_inputs"), "0") << stopping;
  }
}

// Covers four starting points: `busy` has a live run, `idle` a finished run with usable settings,
// `bad` a finished run with empty settings, and `new` no run at all.
TEST(ConversationMethods, CompactionAsksTheRunningRunOrStartsOne) {
  Fixture f;
  const std::string settings =
      R"({"provider":"kovra","model":"m","locale":"en","max_iterations":0,"context_window":128000,)"
      R"("max_output_tokens":1024})";
  const std::string grant =
      R"({"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]})";
  f.sql("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('idle','I','t','t'),('new','N','t','t'),"
        "('busy','B','t','t'),('bad','X','t','t');"
        "INSERT INTO runs VALUES('r1','idle','q1','f','completed','kovra','m',NULL,'t'),"
        "('r2','busy','q2','f','running','kovra','m',NULL,'t'),('r3','bad','q3','f','completed','kovra','m',NULL,'t');"
        "INSERT INTO run_configurations VALUES('r1','{\"settings\":" + settings + ",\"permissions\":" + grant + "}'),"
        "('r3','{\"settings\":{},\"permissions\":" + grant + "}')");
  auto& registry = f.services->run_control.active_runs;
  // Just `r2` is entered as active, under the conversation `busy`; this is the run that the first
  // request is queued for.
  registry.runs.emplace("r2", services::ActiveRun("busy", async::CancellationToken()));
  const auto compact = [&](std::string id) {
    // One request id serves all the calls. The queued row's id is that id with `compact:` in
    // front.
    return f.call("conversation.compact",
                  json::Object{{"id", id}, {"client_request_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  };
  EXPECT_EQ(compact("busy"), R"({"queued":true})");
  EXPECT_EQ(f.ask("SELECT id || ' ' || kind || ' ' || status FROM queued_inputs WHERE run_id='r2'"),
            "compact:0f8fad5b-d9cb-469f-a165-70867728950e compact pending");
  // The run is still registered but has been asked to stop, so a compaction can neither be queued
  // for it nor start beside it, and the caller is told to wait.
  registry.runs.at("r2").stop_requested->store(true);
  EXPECT_EQ(compact("busy"), "run_wait_current: run_wait_current");
  EXPECT_EQ(compact("new"), "run_not_found: Không tìm thấy tác vụ.");
  // Just the code in front is compared; the text after it describes the settings problem and may
  // change.
  EXPECT_EQ(compact("bad").rfind("settings_invalid: ", 0), 0u) << compact("bad");
  // The newest run's settings reach the run start, which asks for the product's model service.
  EXPECT_EQ(compact("idle"), "kovra_credit_required: kovra_credit_required");
  // The three seeded runs are still the only ones: none of the refused requests left a run behind.
  EXPECT_EQ(f.ask("SELECT count(*) FROM runs"), "3");
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// `r2` is the newer run and `r1` the failed one before it. The configuration of `r2` is
// deliberately not JSON, so its settings, permissions and cloud context read as null while the
// rest of the run is still reported.
TEST(ConversationMethods, ExecutionOfTheNewestOrANamedRun) {
  Fixture f;
  f.sql("INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c','C','t','t'),('p','P','t','t');"
        "INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
        "created_at,scope) VALUES('c','p','rp','i','a','helper',1,'done',0,'s');"
        "INSERT INTO runs VALUES('r1','c','q1','f','failed','openai','m1','boom','t1'),"
        "('r2','c','q2','f','waiting_approval','openai','m2',NULL,'t2');"
        "INSERT INTO run_configurations VALUES('r1','{\"settings\":{\"a\":1},\"cloud_context\":{\"b\":2}}'),"
        "('r2','not json');"
        "INSERT INTO approvals VALUES('a1','r2','{\"tool\":\"shell\"}','why','pending')");
  const auto execution = [&](json::Object params) {
    auto reply = json::parse(f.call("conversation.execution", std::move(params)));
    return reply ? std::move(*reply) : json::Value(nullptr);
  };
  const auto newest = execution({{"id", "c"}});
  EXPECT_EQ(json::to_string(newest.at("run")),
            R"({"id":"r2","conversation_id":"c","status":"waiting_approval","provider":"openai","model":"m2",)"
            R"("error":null,"created_at":"t2","settings":null,"permissions":null,"cloud_context":null,)"
            R"("recovery":null,"agent_kind":"helper"})");
  const auto& approval = newest.at("approval");
  // A SHA-256 digest is 32 bytes, written as 64 hex digits. The test pins the length and the
  // scheme name, not the digest itself.
  EXPECT_EQ(approval.at("action_hash").as_string().size(), 64u);
  EXPECT_EQ(approval.at("action_hash_scheme").as_string(), "jcs-sha256-v1");
  EXPECT_EQ(json::to_string(approval.at("action")), R"({"tool":"shell"})");
  const auto named = execution({{"id", "c"}, {"run_id", "r1"}});
  EXPECT_EQ(json::to_string(named.at("run").at("settings")), R"({"a":1})");
  EXPECT_EQ(named.at("run").at("error").as_string(), "boom");
  // A run id that is not found gives a null run inside a normal reply, whereas an unknown
  // conversation, checked last, is an error.
  EXPECT_TRUE(execution({{"id", "c"}, {"run_id", "r9"}}).at("run").is_null());
  // `p` has no run of its own; those of its helper `c` are not reported as its runs.
  EXPECT_EQ(json::to_string(execution({{"id", "p"}})),
            R"({"conversation":{"id":"p","title":"P"},"run":null,"approval":null})");
  EXPECT_EQ(f.call("conversation.execution", json::Object{{"id", "x"}}),
            "conversation_not_found: Không tìm thấy cuộc trò chuyện.");
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// A conversation is placed by the newest update in its tree. `a` is the oldest by its own date,
// 2026-01-01, but its child `k` dates from 2026-01-09 and puts it first. The helper `h`, from
// 2026-01-08, does not lift `b`, which stays last at 2026-01-02, yet its waiting approval does
// show as the status of `b`. `d` is archived and appears just when archived ones are asked for.
TEST(ConversationMethods, ListsAndPagesNewestTreeFirst) {
  Fixture f;
  f.sql(
      "INSERT INTO projects VALUES('p1','/p','{}','p');"
      "INSERT INTO conversations(id,title,created_at,updated_at,project_id) VALUES"
      "('a','Alpha','t','2026-01-01',NULL),('k','Kid','t','2026-01-09',NULL),('b','Beta','t','2026-01-02',NULL),"
      "('h','Helper "
      "kid','t','2026-01-08',NULL),('c','Gamma','t','2026-01-03',NULL),('d','Delta','t','2026-01-04',NULL),"
      "('e','Epsilon','t','2026-01-05','p1');"
      "INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,kind,depth,state,"
      "created_at,scope,report) VALUES('k','a','ra','i1','kid','conversation',1,'running',1700000000123,'s',1),"
      "('h','b','rb','i2','hk','helper',1,'running',1700000000000,'s',0);"
      "INSERT INTO runs VALUES('rh','h','q1','f','waiting_approval','x','y',NULL,'t'),"
      "('rc','c','q2','f','running','x','y',NULL,'t');"
      "INSERT INTO remote_conversation_state VALUES('d',1)");
  // Renders a page as `id:status` pairs followed by the cursor, so one string pins the order, the
  // states and whether more rows follow. Error replies pass through unchanged.
  const auto ids = [&](std::string method, json::Object params) {
    const std::string text = f.call(method, std::move(params));
    auto reply = json::parse(text);
    if (!reply) return text;
    std::string out;
    for (const auto& item : reply->at("items").as_array()) {
      out += std::string(item.at("id").as_string()) + ":" + std::string(item.at("status").as_string()) + " ";
    }
    return out + json::to_string(reply->at("next_cursor"));
  };
  // A cursor is the date and id of the last row shown: two rows end at `["2026-01-05","e"]`, and
  // passing that back continues with `c`. `conversation.page` takes it as an array in `before`,
  // `conversation.list` as JSON text in `cursor`. A null `project_id` selects conversations
  // outside projects, while leaving it out selects all. A limit of 0 or 101 is refused.
  const struct {
    std::string name;
    std::string method;
    json::Object params;
    std::string expected;
  } cases[] = {
      {"whole list", "conversation.list", {}, "a:idle e:idle c:running b:waiting_approval null"},
      {"no project", "conversation.list", {{"project_id", nullptr}}, "a:idle c:running b:waiting_approval null"},
      {"one project", "conversation.list", {{"project_id", "p1"}}, "e:idle null"},
      {"a page", "conversation.page", {{"limit", 2}}, R"(a:idle e:idle ["2026-01-05","e"])"},
      {"the next page", "conversation.page", {{"limit", 2}, {"before", json::Array{"2026-01-05", "e"}}},
       "c:running b:waiting_approval null"},
      {"the list's cursor", "conversation.list", {{"cursor", R"(["2026-01-03","c"])"}}, "b:waiting_approval null"},
      {"archived", "conversation.page", {{"archived", true}}, "d:idle null"},
      {"search finds children, not helpers", "conversation.page", {{"q", "KID"}}, "k:idle null"},
      {"bad cursor", "conversation.list", {{"cursor", "nope"}}, "cursor_invalid: cursor_invalid"},
      {"no rows", "conversation.page", {{"limit", 0}}, "page_size_invalid: Invalid page size"},
      {"too many rows", "conversation.page", {{"limit", 101}}, "page_size_invalid: Invalid page size"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.method, c.params), c.expected) << c.name;

  auto page = json::parse(f.call("conversation.page", json::Object{{"limit", 1}}));
  ASSERT_TRUE(page);
  // The link stores milliseconds, so 1700000000123 becomes 22:13:20.123 with its fraction kept.
  // The stored `report` of 1 is written as `true`.
  EXPECT_EQ(json::to_string(page->at("items").at(0).at("agent_children")),
            R"([{"session_id":"k","conversation_id":"k","title":"Kid","name":"kid","state":"running",)"
            R"("waiting":false,"report":true,"created_at":"2023-11-14T22:13:20.123+00:00","updated_at":"2026-01-09",)"
            R"("children":[]}])");
  // The date shown for `a` is that of its child, the same one that decides its place, so it agrees
  // with the order of the list.
  EXPECT_EQ(page->at("items").at(0).at("updated_at").as_string(), "2026-01-09");
  // A child found by search stands as a row of its own, so it carries its parent's id and title;
  // in the plain list it appears nested under that parent.
  auto found = json::parse(f.call("conversation.page", json::Object{{"q", "kid"}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(
      json::to_string(found->at("items").at(0).at("agent_parent")),
      R"({"session_id":"a","conversation_id":"a","title":"Alpha","name":"kid","kind":"conversation","report":true})");
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// `archived` is written for an archive even when it is false, since false is the request to
// unarchive. After the switch to a rename the payload still holds that value, but it is left out.
TEST(ConversationRequests, SharedShapesAndLookups) {
  protocol::ConversationUpdateParams archive;
  archive.kind = protocol::ConversationUpdateKind::conversation_archive;
  archive.payload.archived = false;
  EXPECT_EQ(json::to_string(conversation_update_payload("c", archive)), R"({"id":"c","archived":false})");
  archive.kind = protocol::ConversationUpdateKind::conversation_rename;
  EXPECT_EQ(json::to_string(conversation_update_payload("c", archive)), R"({"id":"c"})");

  services::ActiveRuns runs;
  // `only_active_run` answers when exactly one run is active: it gives null for an empty registry
  // and again once a second run is added.
  EXPECT_EQ(only_active_run(runs), nullptr);
  runs.runs.emplace("r1", services::ActiveRun("c1", async::CancellationToken()));
  ASSERT_NE(only_active_run(runs), nullptr);
  runs.runs.emplace("r2", services::ActiveRun("c2", async::CancellationToken()));
  EXPECT_EQ(only_active_run(runs), nullptr);
  // The two lookups use different keys. `active_run_of` searches by conversation id and
  // `active_run` by run id, so `c1` finds nothing when passed as a run id.
  EXPECT_EQ(active_run_of(runs, "c2")->first, "r2");
  EXPECT_EQ(active_run(runs, "r1")->second.conversation_id, "c1");
  EXPECT_EQ(active_run(runs, "c1"), nullptr);
}

// Tools are added in listing order after the ones already granted, each id once. With `c` and `z`
// granted before, `a` and `b` are appended and `c` is not repeated.
TEST(ConversationRequests, ConnectedMcpToolsAreGrantedOnceUpToTheCap) {
  // Holds the entries that must be passed over: a repeated id, a tool without an id, a numeric id,
  // a disconnected server, and a connected one whose `tools` is not an array. What is left is `a`,
  // `b` and `c`.
  const auto listing = *json::parse(
      R"([{"status":"connected","tools":[{"id":"a"},{"id":"b"},{"id":"a"},{"name":"no id"},{"id":7}]},)"
      R"({"status":"disconnected","tools":[{"id":"x"}]},{"status":"connected","tools":"none"},)"
      R"({"status":"connected","tools":[{"id":"c"}]}])");
  const struct {
    std::string name;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"fresh grant", {}, {"a", "b", "c"}},
      {"names kept first", {"c", "z"}, {"c", "z", "a", "b"}},
  };
  for (const auto& c : cases) {
    protocol::Permissions permissions;
    permissions.mcp_tools = c.before;
    services::grant_mcp_tools(permissions, listing);
    EXPECT_EQ(permissions.mcp_tools, c.after) << c.name;
  }
  protocol::Permissions full;
  // Fills the grant exactly to the cap with ids that differ from the listed ones. The listing then
  // offers three new tools, and none of them may be added.
  for (std::size_t i = 0; i < services::kMaxGrantedMcpTools; ++i) full.mcp_tools.push_back("t" + std::to_string(i));
  services::grant_mcp_tools(full, listing);
  EXPECT_EQ(full.mcp_tools.size(), services::kMaxGrantedMcpTools);
  protocol::Permissions none;
  // A listing that is an object and not an array grants nothing and leaves the permissions as they
  // were.
  services::grant_mcp_tools(none, json::Object{});
  EXPECT_TRUE(none.mcp_tools.empty());
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// The submission is stored under the start's own `client_request_id`, before the start can succeed
// or fail. Its row therefore tells what happened to the request, even when no run came of it.
TEST(ConversationMethods, RunStartIsRecordedAsASubmissionFirst) {
  Fixture f;
  constexpr std::string_view kRequest = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";
  const auto params = *json::parse(
      R"({"project_id":null,"resume_run_id":null,"settings":{"provider":"kovra","model":"m","locale":"en",)"
      R"("max_iterations":0,"context_window":128000,"max_output_tokens":1024},"permissions":{"version":3,)"
      R"("revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]},)"
      R"("client_request_id":"9c5b94b1-35ad-49bb-b118-8e8fc24abf80","conversation_id":null,"prompt":"Hi"})");
  const auto state = [&] {
    return f.ask("SELECT status || '|' || coalesce(error,'') FROM conversation_submissions WHERE id='" +
                 std::string(kRequest) + "'");
  };
  // Setting this flag by hand stands for another start being admitted, so the busy answer is
  // reached without a second thread.
  auto& gate = f.services->hosting->admitting;
  gate = true;
  EXPECT_EQ(f.call("run.start", params), "device_busy: device_busy");
  // A busy gate says nothing about the request: it stays claimed for the same request again.
  EXPECT_EQ(state(), "preparing|");
  // Sent again while the gate is still held, the same start has nothing to record or claim.
  const auto jobs = f.services->store->jobs_run();
  EXPECT_EQ(f.call("run.start", params), "device_busy: device_busy");
  EXPECT_EQ(f.services->store->jobs_run(), jobs);
  EXPECT_EQ(state(), "preparing|");
  gate = false;
  // With the gate free, the same request gets as far as the credit check. That refusal does
  // concern the request, so its row moves from `preparing` to `blocked` and keeps the error code.
  EXPECT_EQ(f.call("run.start", params), "kovra_credit_required: kovra_credit_required");
  EXPECT_EQ(state(), "blocked|kovra_credit_required");
  // Three starts with one request id leave a single row.
  EXPECT_EQ(f.ask("SELECT count(*) FROM conversation_submissions"), "1");
}

}  // namespace
}  // namespace kovra::runtime::transport

namespace kovra::runtime::transport {
namespace {

// The source has a message, a finished run with its configuration, and a transcript entry, so
// there is something to copy. The copy gets an id of its own and keeps the title.
TEST(ConversationMethods, ForkAnnouncesOnlyTheCopy) {
  Fixture f;
  f.sql(
      "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('src','Source','t','t');"
      "INSERT INTO messages VALUES('m','src','user','hi','t');"
      "INSERT INTO runs VALUES('r','src','q','f','completed','x','y',NULL,'t');"
      "INSERT INTO run_configurations VALUES('r','{}');"
      "INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) "
      "VALUES('src','r','message','{}','t')");
  auto forked = json::parse(f.call("conversation.fork", json::Object{{"id", "src"}}));
  ASSERT_TRUE(forked) << f.call("conversation.fork", json::Object{{"id", "src"}});
  const std::string copy(forked->at("conversation_id").as_string());
  EXPECT_NE(copy, "src");
  EXPECT_EQ(f.ask("SELECT title FROM conversations WHERE id='" + copy + "'"), "Source");
  // The source itself is unchanged by a fork, so a line about it would report a change that did
  // not happen.
  EXPECT_EQ(f.lines(), std::vector<std::string>{"conversation.changed " + copy});
  const auto refused = f.call("conversation.fork", json::Object{{"id", "nowhere"}});
  EXPECT_NE(refused.find("There is nothing to copy from that conversation."), std::string::npos) << refused;
  // The refused fork adds no line: the single one is still that of the successful copy.
  EXPECT_EQ(f.lines().size(), 1u);
}

}  // namespace
}  // namespace kovra::runtime::transport

// Tool calls through the permission gate of a real run: a supervised change waits for the person
// and acts once approved (journaled with its action and receipt), never when declined; a call the
// process was killed in the middle of is settled by the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/run_session.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e::permission_gate {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

// Start parameters for a run that may use tools but must ask before it changes something, with
// `folder` as its workspace. The grant test also takes its `permissions` object from here, as the
// base for a changed grant.
json::Object supervised_params(const std::string& prompt, std::string_view request_id,
                               const std::filesystem::path& folder) {
  auto params = RunSession::start_params(prompt, std::string(request_id));
  params["settings"].as_object()["supports_tools"] = true;
  params["permissions"].as_object()["mode"] = "supervised";
  params["permissions"].as_object()["workspace"] = folder.string();
  return params;
}

// A note whose words must never reach the log.
constexpr std::string_view kNote = "Nota 7Qx2: for the person only";

// `expected_hash` is null because the tests write to paths that do not exist yet, so there is no
// earlier content to name. The stored action shows the same thing as a null `before_hash`.
json::Value write_arguments(std::string_view path, std::string_view content) {
  return json::Object{{"path", path}, {"expected_hash", nullptr}, {"content", content}};
}

// A file that cannot be opened reads as an empty string, so comparing it with expected content
// fails as an ordinary mismatch.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Edits the program's database directly, to build a state that is hard to reach by timing. Call it
// only while no program has the data folder open. A failed ASSERT leaves this function alone; the
// calling test carries on.
void change_stored(const std::filesystem::path& data_dir, const std::string& sql) {
  auto db = sqlite::Database::open((data_dir / "state.sqlite").string());
  ASSERT_TRUE(db) << db.error().message;
  // The key has to be given before the first statement, because the database cannot be read
  // without it.
  ASSERT_TRUE(db->key(crypto::SecretBuffer(std::string(64, 'a'))));
  ASSERT_TRUE(db->exec(sql));
}

// Every test gets its own data folder, scripted model and running program. A test queues the
// model's replies first, then starts a run, waits for events by run id, and reads the database
// only after the program has ended.
class GateWire : public ::testing::Test {
 protected:
  // The workspace must exist before a run names it. A failed ASSERT here keeps the test body from
  // running against a program that did not start.
  void SetUp() override {
    folder = data.path() / "work";
    std::filesystem::create_directories(folder);
    session = std::make_unique<RunSession>(data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  // The pending question of the conversation, as the app reads it.
  std::optional<json::Value> pending_approval(const std::string& conversation_id) {
    // The counter is shared with resolve(), so no two requests made through these helpers have the
    // same id and each reply can be matched to its own request.
    const std::string id = "exec-" + std::to_string(++asked);
    if (!session->program().send(request(id, "conversation.execution", json::Object{{"id", conversation_id}}))) {
      return std::nullopt;
    }
    auto reply = session->reply_to(id);
    // An error reply has no `result` and gives nullopt. The approval itself may still be something
    // other than an object, so callers check `is_object()` before reading its fields.
    if (!reply || !reply->as_object().contains("result")) return std::nullopt;
    return reply->at("result").at("approval");
  }

  // Returns the whole reply, not its result, so that a caller can print an error. Having a reply
  // does not mean the answer was accepted; callers look for `result` first.
  std::optional<json::Value> resolve(const std::string& approval_id, bool approved) {
    const std::string id = "resolve-" + std::to_string(++asked);
    json::Object params{{"approval_id", approval_id}, {"approved", approved}, {"remember", nullptr}};
    if (!session->program().send(request(id, "approval.resolve", params))) return std::nullopt;
    return session->reply_to(id);
  }

  // Filters what the session has already seen and waits for nothing. Call it after waiting for a
  // later event, such as `run.finished`, or events still on their way will be missing from the
  // count.
  std::vector<json::Object> events_of(const std::string& run_id, std::string_view kind) const {
    std::vector<json::Object> out;
    for (const auto& event : session->events_seen()) {
      if (event.at("run_id") == json::Value(run_id) && event.at("kind") == json::Value(kind)) out.push_back(event);
    }
    return out;
  }

  // Starts a supervised run whose model writes `path`, and waits for the question.
  std::optional<json::Object> ask_to_write(std::string_view request_id, std::string_view path,
                                           std::string_view content) {
    // All replies are queued before the run starts, because the model may be asked as soon as the
    // start is accepted. They are meant to be used in this order: the write call, the closing
    // answer, the title.
    provider.push(FakeReply::events(call_frames("resp_w", {{"call_1", "write", write_arguments(path, content)}})));
    provider.push(FakeReply::events(answer_frames("resp_done", {"Done."})));
    // The conversation's title, asked for once the first run has ended.
    provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Note\"})"})));
    const std::string id = "start-" + std::string(request_id);
    if (!session->program().send(request(id, "run.start", supervised_params("Write a note", request_id, folder)))) {
      return std::nullopt;
    }
    auto reply = session->reply_to(id);
    if (!reply || !reply->as_object().contains("result")) {
      // ADD_FAILURE records the reply and lets the function return a value, which FAIL would not
      // allow here.
      ADD_FAILURE() << (reply ? json::to_string(*reply) : "no reply");
      return std::nullopt;
    }
    auto started = std::optional<json::Object>(reply->at("result").as_object());
    const std::string run_id(started->at("run_id").as_string());
    // Returning only after this event means that the caller finds the run stopped at its question.
    // The result handed back is that of `run.start`, with the run and conversation ids.
    if (!session->event_of(run_id, "approval.required")) return std::nullopt;
    return started;
  }

  // The session is declared after the provider and the data folder and so is destroyed before
  // them: the program's session goes while the model it calls and the files it uses are still
  // there.
  FakeProvider provider;
  TempDir data;
  std::filesystem::path folder;
  std::unique_ptr<RunSession> session;
  // Not reset when a test replaces the session, so request ids stay distinct across a restart as
  // well.
  int asked = 0;
};

// Both answers are tried in one program and one data folder, so the checks at the end can compare
// what each left in the same database.
TEST_F(GateWire, SupervisedWriteActsOnceApprovedAndNeverWhenDeclined) {
  struct Case {
    const char* name;
    std::string_view request;
    std::string path;
    bool approved;
  };
  const std::vector<Case> cases = {
      {"approved", kFirstRequest, "approved.txt", true},
      {"declined", kSecondRequest, "declined.txt", false},
  };
  // Filled in case order: index 0 is the approved run and index 1 the declined one, as the queries
  // at the end rely on.
  std::vector<std::string> runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = ask_to_write(c.request, c.path, kNote);
    ASSERT_TRUE(started) << session->program().stderr_text();
    const std::string run_id(started->at("run_id").as_string());
    runs.push_back(run_id);
    // Nothing was written while the question waits.
    EXPECT_FALSE(std::filesystem::exists(folder / c.path));

    // The event carries no approval id, so the question is looked up through the conversation. Its
    // run id is then checked, to be sure that the answer goes to this run's question and not to
    // the earlier one.
    auto approval = pending_approval(std::string(started->at("conversation_id").as_string()));
    ASSERT_TRUE(approval && approval->is_object()) << session->program().stderr_text();
    EXPECT_EQ(approval->at("run_id"), json::Value(run_id));
    auto answered = resolve(std::string(approval->at("id").as_string()), c.approved);
    ASSERT_TRUE(answered && answered->as_object().contains("result")) << json::to_string(*answered);
    EXPECT_EQ(answered->at("result").at("accepted"), json::Value(true));

    // After this event the run's other events can be counted, since they come before it.
    auto finished = session->event_of(run_id, "run.finished");
    ASSERT_TRUE(finished) << session->program().stderr_text();
    // Announced by the gate, naming no question (the app reads the pending one), then by the
    // engine, naming the call, unless the answer was queued before the engine first looked.
    const auto asked_events = events_of(run_id, "approval.required");
    ASSERT_GE(asked_events.size(), 1u);
    ASSERT_LE(asked_events.size(), 2u);
    EXPECT_EQ(asked_events[0].at("data"), json::Value(json::Object{}));
    if (asked_events.size() == 2) {
      EXPECT_EQ(asked_events[1].at("data").at("tool").at("id"), json::Value("write"));
    }
    // One call must finish once, whichever way the person answered; a second event would mean that
    // the call was settled twice.
    const auto tool_finished = events_of(run_id, "tool.finished");
    ASSERT_EQ(tool_finished.size(), 1u);
    const auto& data = tool_finished[0].at("data");
    if (c.approved) {
      EXPECT_EQ(data.at("outcome"), json::Value("succeeded")) << json::to_string(data);
      EXPECT_EQ(read_file(folder / c.path), kNote);
    } else {
      EXPECT_EQ(data.at("outcome"), json::Value("rejected")) << json::to_string(data);
      EXPECT_FALSE(std::filesystem::exists(folder / c.path));
      // The model's request after the refusal; the conversation's title may be asked after it.
      std::optional<json::Value> refused;
      // Searches every request instead of taking a fixed index, since requests from the first case
      // and for titles are in the same list. The last match wins, which here is the declined
      // case's call, although both cases use the id `call_1`.
      for (const auto& sent : provider.requests()) {
        if (auto output = call_output(sent.body, "call_1")) refused = output;
      }
      ASSERT_TRUE(refused);
      EXPECT_NE(json::to_string(*refused).find("Approval declined"), std::string::npos) << json::to_string(*refused);
    }
  }
  // Closing the input asks the program to end. Waiting for that before the queries means the
  // database is read once nothing is writing to it. `wait_exit` gives an optional status, so this
  // checks that the program ended in time, whatever the status.
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());

  // The approved write was journaled before it acted and has its receipt; the declined one never
  // reached the journal's dispatch. Both questions showed what the write would change: a new file,
  // so its diff and no hash before.
  EXPECT_EQ(stored_rows(data.path(), "SELECT a.status, json_extract(a.result,'$.outcome'), json_extract(a.action,"
                                     "'$.driver'), json_extract(a.action,'$.kind'), json_extract(a.action,"
                                     "'$.target_label'), json_extract(a.action,'$.diff') LIKE '%+Nota 7Qx2%', "
                                     "json_type(a.action,'$.before_hash') FROM actions a JOIN tool_invocations i ON "
                                     "i.id=a.id WHERE i.run_id='" + runs[0] + "'"),
            std::vector<std::string>{"executed|succeeded|files|write|approved.txt|1|null"});
  // The plus sign in the pattern matches an added line of the diff. `json_type` returns the text
  // "null" for a field that is present and null, which tells it apart from a missing field. Two
  // equal rows are expected, one for each question, so the declined one showed its diff too.
  EXPECT_EQ(stored_rows(data.path(), "SELECT json_extract(action,'$.diff') LIKE '%+Nota 7Qx2%', json_type(action,"
                                     "'$.before_hash') FROM approvals ORDER BY rowid"),
            (std::vector<std::string>{"1|null", "1|null"}));
  // An action row has the id of its invocation, which is how the join finds the run. Zero rows
  // means the declined call left no action at all, not one marked as refused.
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM actions a JOIN tool_invocations i ON i.id=a.id WHERE "
                                     "i.run_id='" + runs[1] + "'"),
            std::vector<std::string>{"0"});
  // What the model asked to write is the person's: it is kept in the encrypted journal, never in
  // the log.
  std::size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data.path() / "logs")) {
    ++logs;
    // Looks for a short piece from the middle of the note, so that a line holding only part of it,
    // or the text in other quoting, is still found.
    EXPECT_EQ(read_file(entry.path()).find("7Qx2"), std::string::npos) << entry.path();
  }
  // Without this, an empty log folder would pass the search above with nothing searched.
  EXPECT_GT(logs, 0u);
}

// The person changes the run's grant while its question waits: the question expires, nothing is
// written, and the model is told the call was never sent because its task inputs changed.
TEST_F(GateWire, AGrantChangedWhileTheQuestionWaitsRefusesTheCall) {
  auto started = ask_to_write(kFirstRequest, "changed.txt", "hello");
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  // Starts from the same permissions the run was given, so that only the revision and the mode
  // differ. The empty prompt is not used.
  auto permissions = supervised_params("", kFirstRequest, folder).at("permissions").as_object();
  permissions["revision"] = 2;
  permissions["mode"] = "read_only";
  // `expected_revision` names the grant being replaced and the new permissions carry the next
  // number: 1 is expected, 2 takes its place.
  const json::Object change{{"run_id", run_id}, {"expected_revision", 1}, {"permissions", permissions}};
  // The question is never answered in this test. The changed grant alone has to release the
  // waiting call, or the wait for `run.finished` below fails.
  ASSERT_TRUE(session->program().send(request("grant", "run.grant", change)));
  auto queued = session->reply_to("grant");
  ASSERT_TRUE(queued && queued->as_object().contains("result")) << (queued ? json::to_string(*queued) : "");
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();
  EXPECT_FALSE(std::filesystem::exists(folder / "changed.txt"));
  std::optional<json::Value> refused;
  for (const auto& sent : provider.requests()) {
    if (auto output = call_output(sent.body, "call_1")) refused = output;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("outcome"), json::Value("rejected")) << json::to_string(*refused);
  // `not_sent` tells the model that the write did not begin, so there is no doubtful effect to
  // check, unlike the `uncertain` outcome after a kill.
  EXPECT_EQ(refused->at("execution").at("dispatch"), json::Value("not_sent")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("data").at("code"), json::Value("task_inputs_changed")) << json::to_string(*refused);
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  // `expired`, not `rejected`: the person did not decline, the question lost its basis. The empty
  // `actions` table confirms that nothing was dispatched.
  EXPECT_EQ(stored_rows(data.path(), "SELECT status FROM approvals"), std::vector<std::string>{"expired"});
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM actions"), std::vector<std::string>{"0"});
}

// Runs in three stages: reach the question and kill the program, edit the database into the state
// of a half-done write, then start again on the same folder and see how the call is settled and
// what the next run is told.
TEST_F(GateWire, CallLeftExecutingByAKillIsSettledAtTheNextStart) {
  auto started = ask_to_write(kFirstRequest, "killed.txt", "hello");
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  // A kill, not a closed input, so the program gets no chance to settle the waiting call in an
  // orderly shutdown. The session is dropped next, before the database is opened from here.
  session->program().kill();
  session.reset();
  // What a kill in the middle of the write leaves: the call dispatched with its action row, no
  // receipt and no result.
  change_stored(data.path(), "UPDATE tool_invocations SET state='executing' WHERE run_id='" + run_id + "'");
  // The action takes the invocation's own id, because the two tables are joined on it. Status
  // `executing` with a NULL result says that the write was started and that nobody recorded how it
  // ended.
  change_stored(data.path(), "INSERT INTO actions(id,run_id,action,status,result,created_at) SELECT id,run_id,"
                             "'{\"driver\":\"files\"}','executing',NULL,'t' FROM tool_invocations WHERE run_id='" +
                                 run_id + "'");

  // The same data folder, so the new program finds the edited rows, and the same provider, so
  // requests from before and after the kill are in one list.
  session = std::make_unique<RunSession>(data.path(), provider);
  ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  // The settling belongs to the start-up, so its event is looked for among the stored ones instead
  // of being waited for.
  auto stored = session->replay();
  ASSERT_TRUE(stored) << session->program().stderr_text();
  // Points into `stored`, which must therefore stay alive and unchanged while `settled` is used.
  const json::Object* settled = nullptr;
  for (const auto& event : *stored) {
    const auto& record = event.as_object();
    if (record.at("kind") == json::Value("tool.finished") && record.at("run_id") == json::Value(run_id)) {
      settled = &record;
    }
  }
  ASSERT_NE(settled, nullptr);
  // Neither success nor failure can be claimed: the call was dispatched, but with no receipt
  // nothing says whether the file was written.
  EXPECT_EQ(settled->at("data").at("outcome"), json::Value("uncertain"));
  const std::string invocation_id(settled->at("data").at("invocation_id").as_string());

  // The conversation's next run is told of the unsettled write before anything else happens.
  const std::size_t asked_before = provider.requests().size();
  provider.push(FakeReply::events(answer_frames("resp_next", {"I will check the note first."})));
  auto params = supervised_params("Go on", kSecondRequest, folder);
  // Continues the killed run's conversation. The unsettled write belongs to that conversation, so
  // a run without this id would not be the one to tell.
  params["conversation_id"] = started->at("conversation_id");
  auto next = session->start(params);
  ASSERT_TRUE(next) << session->program().stderr_text();
  ASSERT_TRUE(session->event_of(std::string(next->at("run_id").as_string()), "run.finished"))
      << session->program().stderr_text();
  const auto bodies = provider.requests();
  ASSERT_GT(bodies.size(), asked_before);
  // Only the first request is examined, because the model must know of the doubtful write before
  // it can choose its first step.
  const std::string& told = bodies[asked_before].body;
  EXPECT_NE(told.find(invocation_id), std::string::npos) << told;
  EXPECT_NE(told.find("uncertain"), std::string::npos) << told;
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  // The third column compares `action_ref` with the invocation id and gives 1 when they match, so
  // the stored result leads back to its action. The invocation is closed as `finalized` while the
  // action keeps `uncertain`.
  EXPECT_EQ(stored_rows(data.path(), "SELECT i.state, json_extract(i.result,'$.data.code'), json_extract(i.result,"
                                     "'$.data.action_ref')=i.id, a.status FROM tool_invocations i JOIN actions a ON "
                                     "a.id=i.id WHERE i.run_id='" + run_id + "'"),
            std::vector<std::string>{"finalized|outcome_unknown|1|uncertain"});
}

// The question comes from the model's own `request_user` call, not from the permission gate, so it
// has its own event and is answered with `run.input` instead of `approval.resolve`.
TEST_F(GateWire, QuestionToThePersonWaitsForTheirReplyAndTheRunGoesOn) {
  const json::Value question = json::Object{{"prompt", "Which folder holds the notes?"}};
  provider.push(FakeReply::events(call_frames("resp_q", {{"call_q", "request_user", question}})));
  provider.push(FakeReply::events(answer_frames("resp_a", {"Thanks, using Documents."})));
  auto params = RunSession::start_params("Tidy my notes", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  auto asked_event = session->event_of(run_id, "user.required");
  ASSERT_TRUE(asked_event) << session->program().stderr_text();
  EXPECT_EQ(asked_event->at("event").at("data"),
            json::Value(json::Object{{"prompt", "Which folder holds the notes?"}}));
  // Nothing more is asked of the model while the question is open.
  EXPECT_EQ(provider.requests().size(), 1u);

  // The answer is sent as steering text for the run and names no call or question; the run id is
  // enough to bring it to the waiting run.
  json::Object reply{{"run_id", run_id},
                     {"client_request_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                     {"kind", "steer"},
                     {"text", "The Documents folder."}};
  ASSERT_TRUE(session->program().send(request("reply", "run.input", reply)));
  auto queued = session->reply_to("reply");
  ASSERT_TRUE(queued && queued->as_object().contains("result")) << (queued ? json::to_string(*queued) : "");
  auto finished = session->event_of(run_id, "run.finished");
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));
  const auto bodies = provider.requests();
  // At least two, not exactly two, because a request for the conversation's title may follow.
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies[1].body.find("The Documents folder."), std::string::npos) << bodies[1].body;
  // The reply's words and the call's output are checked apart. The output says that the person was
  // needed, while the words are searched for anywhere in the request.
  const auto answered = call_output(bodies[1].body, "call_q");
  ASSERT_TRUE(answered) << bodies[1].body;
  EXPECT_EQ(answered->at("data").at("needs_user"), json::Value(true)) << json::to_string(*answered);
}

// Parent and helper talk to the same scripted model, and their requests may come in varying order,
// so the replies are chosen from what each request contains and not by position.
TEST_F(GateWire, ARealRunStartsAHelper) {
  // One script for every request: the parent's requests carry its prompt, the helper's only its task.
  const auto script = [](const kovra::testing::RecordedRequest& request) {
    const std::string& body = request.body;
    // Has to be tested first: a helper's request has no `call_s` output either, so the next check
    // would answer it with another spawn.
    if (body.find("Delegate the counting") == std::string::npos) {
      return FakeReply::events(answer_frames("resp_child", {"One two three."}));
    }
    // The parent's first request has no output for the spawn yet. Once the output is there, the
    // parent is past this step and does not spawn a second helper.
    if (!call_output(body, "call_s")) {
      const json::Value spawn = json::Object{{"name", "scout"}, {"task", "Count to three."}};
      return FakeReply::events(call_frames("resp_spawn", {{"call_s", "agent_spawn", spawn}}));
    }
    // Seeing the helper's answer in the parent's request means that the report has arrived. Until
    // then the parent gets the waiting reply below, which ends its turn.
    if (body.find("One two three.") != std::string::npos) {
      return FakeReply::events(answer_frames("resp_end", {"The scout counted."}));
    }
    return FakeReply::events(answer_frames("resp_wait", {"Waiting for the scout."}));
  };
  // A pushed script serves one request, so it is pushed several times to cover the parent, the
  // helper and a later run that reads the report.
  for (int i = 0; i < 8; ++i) provider.push(script);
  auto params = RunSession::start_params("Delegate the counting to a helper", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();

  // The spawn was not refused, and the helper ran its task with the model.
  std::optional<json::Value> spawned;
  bool helper_ran = false;
  for (const auto& sent : provider.requests()) {
    // The task text alone is not enough, because the parent's later requests can repeat it in the
    // arguments of the spawn call. The absence of the parent's prompt is what marks the helper.
    if (sent.body.find("Count to three.") != std::string::npos &&
        sent.body.find("Delegate the counting") == std::string::npos) {
      helper_ran = true;
    }
    // Skips the helper's requests, so `spawned` can only come from the parent's view of the call.
    if (sent.body.find("Delegate the counting") == std::string::npos) continue;
    if (auto output = call_output(sent.body, "call_s")) spawned = output;
  }
  ASSERT_TRUE(spawned) << session->program().stderr_text();
  EXPECT_NE(spawned->at("outcome"), json::Value("rejected")) << json::to_string(*spawned);
  EXPECT_TRUE(helper_ran);

  // A report that arrives while the parent's run is still ending is read once that run is over,
  // in a run of its own; none is left waiting.
  session->read_until([](const json::Value&) { return false; }, std::chrono::seconds(3));
  // The helper's model call succeeded: no run saw its model fail, and the helper's answer reached
  // the parent's conversation through its report.
  for (const auto& event : session->events_seen()) {
    // A failed model call could otherwise go unnoticed, because a parent run may still finish when
    // its helper does not succeed.
    EXPECT_NE(event.at("kind"), json::Value("model.failed")) << json::to_string(json::Value(event));
  }
  bool reported = false;
  for (const auto& sent : provider.requests()) {
    const bool parent = sent.body.find("Delegate the counting") != std::string::npos;
    // Both texts must be in the same request: the helper's answer somewhere else would not show
    // that the parent received it.
    reported = reported || (parent && sent.body.find("One two three.") != std::string::npos);
  }
  EXPECT_TRUE(reported);
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM agent_reports WHERE delivery='pending'"),
            std::vector<std::string>{"0"});
  // Read together with the count above: no report is pending, and one does exist, so the zero does
  // not come from an empty table.
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM agent_reports"), std::vector<std::string>{"1"});
}

// Under a supervised grant, publishing asks the person through the gate itself (the event names no
// question; the app reads the pending one); declined, nothing is attached and the model is told.
TEST_F(GateWire, ASupervisedPublishAsksAndDeclinedAttachesNothing) {
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the run is started.
  std::ofstream(folder / "report.txt") << "Quarterly numbers.\n";
  const json::Value wanted = json::Object{{"path", (folder / "report.txt").string()}, {"name", "report.txt"}};
  // Replies in the order of use: the publish call, the answer after the refusal, then the title.
  // This is why the request after the refusal can be taken as `bodies[1]` below.
  provider.push(FakeReply::events(call_frames("resp_p", {{"call_p", "conversation_publish", wanted}})));
  provider.push(FakeReply::events(answer_frames("resp_done", {"Not attached."})));
  provider.push(FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Report\"})"})));
  auto started = session->start(supervised_params("Attach the report", kFirstRequest, folder));
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  auto asked = session->event_of(run_id, "approval.required");
  ASSERT_TRUE(asked) << session->program().stderr_text();
  EXPECT_EQ(asked->at("event").at("data"), json::Value(json::Object{}));
  auto approval = pending_approval(std::string(started->at("conversation_id").as_string()));
  ASSERT_TRUE(approval && approval->is_object()) << session->program().stderr_text();
  // The action describes what the person is asked about: publishing is recorded under the driver
  // `conversation`, and its label is the resource's name, not the full path.
  EXPECT_EQ(approval->at("action").at("driver"), json::Value("conversation"));
  EXPECT_EQ(approval->at("action").at("kind"), json::Value("publish"));
  EXPECT_EQ(approval->at("action").at("target_label"), json::Value("report.txt"));
  auto answered = resolve(std::string(approval->at("id").as_string()), false);
  ASSERT_TRUE(answered && answered->as_object().contains("result")) << json::to_string(*answered);
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();

  const auto bodies = provider.requests();
  ASSERT_GE(bodies.size(), 2u);
  const auto refused = call_output(bodies[1].body, "call_p");
  ASSERT_TRUE(refused) << bodies[1].body;
  EXPECT_EQ(refused->at("outcome"), json::Value("rejected")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("data").at("code"), json::Value("approval_not_granted")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("data").at("reason"), json::Value("The user did not approve this invocation."));
  // Exactly one, where a write may be announced twice: here only the gate's own announcement, the
  // one without data, is expected.
  EXPECT_EQ(events_of(run_id, "approval.required").size(), 1u);
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM conversation_resources"), std::vector<std::string>{"0"});
  // `rejected` records that the person answered no. A question overtaken by a changed grant ends
  // as `expired` instead.
  EXPECT_EQ(stored_rows(data.path(), "SELECT status FROM approvals"), std::vector<std::string>{"rejected"});
}

TEST_F(GateWire, ARunPublishesAFileIntoItsConversation) {
  std::ofstream(folder / "report.txt") << "Quarterly numbers.\n";
  const json::Value wanted = json::Object{{"path", (folder / "report.txt").string()}, {"name", "report.txt"}};
  // An absolute path that is not under the run's workspace. It is asked for next to a permitted
  // file, to show that one refusal does not spoil the other call.
  const json::Value outside = json::Object{{"path", "/etc/hostname"}, {"name", "hostname.txt"}};
  // Both calls are in one model response, so the next request, `bodies[1]`, must carry both
  // outputs.
  provider.push(FakeReply::events(call_frames("resp_p", {{"call_p", "conversation_publish", wanted},
                                                         {"call_x", "conversation_publish", outside}})));
  provider.push(FakeReply::events(answer_frames("resp_done", {"Attached the report."})));
  auto params = supervised_params("Attach the report", kFirstRequest, folder);
  // With `scoped` instead of `supervised`, no question is expected; the test answers none and
  // simply waits for the run to finish.
  params["permissions"].as_object()["mode"] = "scoped";
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  ASSERT_TRUE(session->event_of(run_id, "run.finished")) << session->program().stderr_text();

  const auto bodies = provider.requests();
  ASSERT_GE(bodies.size(), 2u);
  // Publishing comes last of the run's own tools, after the question to the person.
  const auto offered = declared_tools(bodies[0].body);
  const auto asked = std::find(offered.begin(), offered.end(), "request_user");
  ASSERT_NE(asked, offered.end()) << bodies[0].body;
  // Checked before the next element is read, since `request_user` as the last tool would leave
  // nothing behind it.
  ASSERT_NE(asked + 1, offered.end());
  EXPECT_EQ(*(asked + 1), "conversation_publish") << bodies[0].body;
  // The file is attached; a path outside the grant is a failure the model can correct.
  const auto attached = call_output(bodies[1].body, "call_p");
  ASSERT_TRUE(attached) << bodies[1].body;
  EXPECT_EQ(attached->at("outcome"), json::Value("succeeded")) << json::to_string(*attached);
  EXPECT_EQ(attached->at("data").at("status"), json::Value("published"));
  EXPECT_EQ(attached->at("data").at("resource").at("name"), json::Value("report.txt"));
  const auto refused = call_output(bodies[1].body, "call_x");
  ASSERT_TRUE(refused) << bodies[1].body;
  // `failed`, not `rejected`: no person declined this call. `executed` is false as well, so the
  // model can correct the path and try again without fear of a half-done publish.
  EXPECT_EQ(refused->at("outcome"), json::Value("failed")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("data").at("executed"), json::Value(false));
  EXPECT_EQ(refused->at("data").at("error"), json::Value("resource_path_denied")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("data").at("instruction"),
            json::Value("No result was attached. Correct the authorized source or supported file format; do not claim "
                        "delivery."));
  EXPECT_EQ(attached->at("data").at("instruction"),
            json::Value("Result attached to the conversation. Remote transfer and display may still be pending; do "
                        "not claim the client has already displayed it."));

  // The person's app got the resource as a message of its own.
  const auto messages = events_of(run_id, "message.completed");
  // Messages without a resource are reported by the same event, so each level is looked up through
  // a pointer and a missing one counts as no match. Just one message with exactly one resource may
  // remain, which also shows that the refused file produced none.
  const auto carrying = std::count_if(messages.begin(), messages.end(), [](const json::Object& event) {
    const auto* data = event.at("data").if_object();
    const auto* message = data != nullptr ? data->if_contains("message") : nullptr;
    const auto* fields = message != nullptr ? message->if_object() : nullptr;
    const auto* resources = fields != nullptr ? fields->if_contains("resources") : nullptr;
    return resources != nullptr && resources->is_array() && resources->as_array().size() == 1;
  });
  EXPECT_EQ(carrying, 1);
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());
  // The stored length is that of the text written above: 18 visible characters and spaces plus the
  // line feed make 19 bytes. A single row means the path outside the workspace was not stored.
  EXPECT_EQ(stored_rows(data.path(), "SELECT json_extract(manifest,'$.name'), length(content) FROM "
                                     "conversation_resources WHERE run_id='" + run_id + "'"),
            std::vector<std::string>{"report.txt|19"});
}

}  // namespace
}  // namespace kovra::e2e::permission_gate

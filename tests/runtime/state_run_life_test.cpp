// A run through its life in the state database: start, streamed answer, completion and finish;
// cancellation; a restart that finds a run still running with a half-written answer.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/agent_types/context.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;
using agent_types::context::Message;
using agent_types::context::Part;

// Takes runs through the store functions and checks the tables they leave behind. The usual path
// is start_run, open_stream, append_stream_delta, complete_stream and finish_run, in that order,
// because a delta needs an open stream and completion closes it. The cancellation and recovery
// tests break off along this path and check how the open rows are settled. The last test skips the
// run itself and opens a stream under fixed ids, to look only at how completion matches calls with
// their invocation records.
RunOptions options() {
  RunOptions o;
  o.settings.model = "m1";
  o.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
  return o;
}

// Derives the fingerprint from the request id, so "req-1" is stored with "fp-req-1" and a test can
// ask for the same pair again. It throws on failure because a fatal gtest assertion cannot be used
// in a function that returns a value; the test then fails with the store's message.
StartedRun start(Store::Locked& store, std::string_view request, std::string_view prompt,
                 std::optional<std::string> conversation = std::nullopt, StartExtras extras = {}) {
  auto started = start_run(store, conversation, request, "fp-" + std::string(request), prompt, options(), extras);
  if (!started) throw std::runtime_error(started.error().message);
  return *started;
}

// Makes an SQL text literal without doubling quotes inside it, so it suits ids and not free text.
std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

TEST(StateRunLife, StartStreamCompleteAndFinish) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  StartExtras extras;
  extras.attachments = {{"/home/a.txt", "a.txt", "file"}, {"/home/d", "d", "directory"}};
  // The prompt opens with a blank line and indentation and has a second line. The title must be
  // its first line with text, trimmed, while the transcript keeps the prompt exactly as typed.
  const auto run = start(store, "req-1", "\n  Plan the trip to Hue\nwith details", std::nullopt, extras);

  EXPECT_EQ(text_of(db, "SELECT title FROM conversations WHERE id=" + q(run.conversation_id)), "Plan the trip to Hue");
  EXPECT_EQ(rows_of(db, "SELECT status, provider, model, error FROM runs"), Rows{"running|openai|m1|<null>"});
  EXPECT_EQ(rows_of(db, "SELECT revision, payload FROM task_grants"),
            Rows{R"(1|{"version":3,"revision":1,"mode":"supervised"})"});
  const auto config = json::parse(text_of(db, "SELECT payload FROM run_configurations")).value().as_object();
  std::vector<std::string> members;
  for (const auto& m : config) members.emplace_back(m.key());
  // Boost.JSON keeps members in insertion order, so this pins the stored order of the
  // configuration as well as its set of members.
  EXPECT_EQ(members, (std::vector<std::string>{"settings", "permissions", "cloud_context", "execution_mode",
                                               "maintenance", "project", "admission_fingerprint", "resume_run_id"}));
  EXPECT_EQ(config.at("execution_mode"), "desktop");
  // The attachments become a second text part of the user message instead of being mixed into the
  // prompt. The second literal uses the delimiter x because its text contains a closing
  // parenthesis followed by a quote, which would end a plain raw string too early.
  EXPECT_EQ(rows_of(db, "SELECT kind, payload FROM transcript"),
            Rows{R"(message|{"role":"user","parts":[{"kind":"text","text":"\n  Plan the trip to Hue\nwith details"},)"
                 R"x({"kind":"text","text":"Attached to this message: /home/a.txt (file), /home/d (directory)"}]})x"});
  EXPECT_EQ(rows_of(db, "SELECT position, path, origin FROM message_attachments ORDER BY position"),
            (Rows{"0|/home/a.txt|local", "1|/home/d|local"}));

  // The same request again is the same run; another payload under the same id is refused.
  auto again = find_run_for_request(store, "req-1", "fp-req-1");
  // The outer result says that the lookup worked, the inner one that a run was found; both are
  // needed before the run id can be read.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((**again).at("run_id").as_string(), run.run_id);
  auto reused = find_run_for_request(store, "req-1", "other");
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message, kRequestReused);

  ASSERT_TRUE(open_stream(store, "resp-1", run.run_id, run.conversation_id));
  auto d1 = append_stream_delta(store, "resp-1", run.run_id, run.conversation_id, "Day one");
  auto d2 = append_stream_delta(store, "resp-1", run.run_id, run.conversation_id, ": Hue.");
  ASSERT_TRUE(d1 && d2);
  // Both deltas must show the same created_at: the time belongs to the answer as a whole, not to
  // the single piece of text.
  EXPECT_EQ(d2->at("data").at("created_at"), d1->at("data").at("created_at"));
  auto latest = latest_stream(store, run.run_id);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->stream.at("content"), "Day one: Hue.");
  // The cursor is the sequence of the last delta already contained in the content. A reader who
  // takes this snapshot and continues with the events after the cursor neither repeats nor misses
  // text.
  EXPECT_EQ(latest->cursor, d2->at("sequence").as_int64());

  Message answer;
  // The final answer holds more than was streamed: a second text part and a tool call. The stored
  // message must follow this answer, not the collected deltas.
  answer.role = "assistant";
  answer.parts = {Part::Text{"Day one: Hue."}, Part::Text{"Day two: Hoi An."},
                  Part::Call{"call-1", "web_search", json::parse(R"({"q":"hue"})").value(), std::nullopt}};
  auto completed = complete_stream(store, "resp-1", run.run_id, run.conversation_id, answer);
  ASSERT_TRUE(completed) << completed.error().message;
  ASSERT_TRUE(*completed);
  // Text parts are joined with a newline, and the call part adds nothing to the content.
  EXPECT_EQ((**completed).at("content"), "Day one: Hue.\nDay two: Hoi An.");
  EXPECT_EQ(rows_of(db, "SELECT role, content FROM messages WHERE id='resp-1'"),
            Rows{"assistant|Day one: Hue.\nDay two: Hoi An."});
  // The last column compares call_sequence with the newest transcript sequence and yields 1 when
  // they are equal, which ties the planned call to the transcript entry written by the completion.
  EXPECT_EQ(rows_of(db, "SELECT call_id, ordinal, tool, arguments, state, call_sequence=(SELECT MAX(sequence) FROM "
                        "transcript) FROM tool_invocations"),
            Rows{"call-1|0|web_search|{\"q\":\"hue\"}|planned|1"});
  // Completion removes the stream row, and that is why a delta arriving later is refused instead
  // of being added to a finished answer.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM model_streams"), "0");
  auto late = append_stream_delta(store, "resp-1", run.run_id, run.conversation_id, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kStreamNotActive);

  ASSERT_TRUE(finish_run(store, run.run_id, "completed"));
  EXPECT_EQ(*terminal_run_status(store, run.run_id), std::optional<std::string>("completed"));
  // A completed run leaves no run_lifecycle entry in the transcript; a cancelled or interrupted
  // one does, as the tests below show.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM transcript WHERE kind='run_lifecycle'"), "0");
}

TEST(StateRunLife, CancelSweepsWhatTheRunLeftOpen) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  const auto run = start(store, "req-1", "Do it");
  const std::string r = q(run.run_id);
  // One action is only prepared and the other already executing, because cancellation has to treat
  // them differently: the first has not begun, the second may have taken effect.
  exec_ok(db, "INSERT INTO approvals VALUES('ap', " + r + ", 'act', 'why', 'pending');"
              "INSERT INTO actions VALUES('a1', " + r + ", 'x', 'prepared', NULL, 't'),('a2', " + r +
                  ", 'x', 'executing', NULL, 't')");
  ASSERT_TRUE(queue_input(store, run.run_id, "in-1", "follow_up", "and then?"));
  ASSERT_TRUE(open_stream(store, "resp-1", run.run_id, run.conversation_id));
  ASSERT_TRUE(append_stream_delta(store, "resp-1", run.run_id, run.conversation_id, "half"));
  // Its model call is left without an answer; another run's call, still streaming, is not its own.
  const auto other = start(store, "req-2", "Keep going");
  // No state is given, so both operations start with the column's default, which reads back as
  // "started" for op-2 below.
  exec_ok(db, "INSERT INTO model_provider_operations(id, run_id, provider, model, fingerprint) VALUES('op-1', " + r +
                  ", 'p', 'm', 'f'),('op-2', " + q(other.run_id) + ", 'p', 'm', 'f')");

  // This single call has to close everything set up above: the approval, both actions, the queued
  // input, the open stream and the unanswered model operation.
  ASSERT_TRUE(finish_run(store, run.run_id, "cancelled"));
  // The end is written once: a second one is refused and changes nothing.
  auto again = finish_run(store, run.run_id, "cancelled");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kRunAlreadyEnded);
  EXPECT_EQ(rows_of(db, "SELECT status FROM approvals"), Rows{"expired"});
  // a1 never began and can be rejected outright. a2 was under way, so its effect is unknown and it
  // must not be recorded as rejected.
  EXPECT_EQ(rows_of(db, "SELECT id, status FROM actions ORDER BY id"), (Rows{"a1|rejected", "a2|uncertain"}));
  EXPECT_EQ(rows_of(db, "SELECT status FROM queued_inputs"), Rows{"cancelled"});
  EXPECT_EQ(rows_of(db, "SELECT status FROM runs WHERE id=" + r), Rows{"cancelled"});
  EXPECT_EQ(rows_of(db, "SELECT id, state FROM model_provider_operations ORDER BY id"),
            (Rows{"op-1|unresolved", "op-2|started"}));
  // The half answer is written before the lifecycle entry, so the end of the run comes last in its
  // transcript.
  EXPECT_EQ(rows_of(db, "SELECT kind FROM transcript WHERE run_id=" + r + " ORDER BY sequence"),
            (Rows{"message", "interrupted_response", "run_lifecycle"}));
  // The streamed text is kept as an ordinary assistant message under the response id, so what the
  // user already saw does not vanish with the cancellation.
  EXPECT_EQ(rows_of(db, "SELECT role, content FROM messages WHERE id='resp-1'"), Rows{"assistant|half"});
}

TEST(StateRunLife, QueuedInputsAreIdempotentAndConsumedInOrder) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  const auto run = start(store, "req-1", "Do it");
  const auto other = start(store, "req-2", "Elsewhere");
  // The counter is compared with its value at this point, so the test does not rely on it starting
  // at zero.
  const auto steering = store.state().counters->value(Counter::steering);
  for (const char* id : {"s1", "s2"}) ASSERT_TRUE(queue_input(store, run.run_id, id, "steer", std::string("go ") + id));
  ASSERT_TRUE(queue_input(store, run.run_id, "f1", "follow_up", "later"));
  // Two steer inputs raise the counter by two; the follow_up input queued after them leaves it
  // alone.
  EXPECT_EQ(store.state().counters->value(Counter::steering), steering + 2);
  ASSERT_TRUE(queue_input(store, run.run_id, "s1", "steer", "go s1"));  // a repeat writes nothing
  // An id stands for one exact input. The same id with another text is refused, because accepting
  // it would either lose the new text or change one already queued.
  auto changed = queue_input(store, run.run_id, "s1", "steer", "go elsewhere");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kInputReused);
  EXPECT_TRUE(*has_pending_input_kind(store, run.run_id, "steer"));

  // The consuming run belongs to another conversation. The refusal must come before anything is
  // marked consumed, since the next call still expects both inputs.
  auto wrong = consume_queued_inputs(store, run.run_id, "steer", run.conversation_id, other.run_id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kInputOtherConversation);
  // Takes the pending inputs of one kind only, in queue order, and marks them consumed, so f1
  // stays pending for a later follow_up read.
  auto texts = consume_queued_inputs(store, run.run_id, "steer", run.conversation_id, run.run_id);
  ASSERT_TRUE(texts) << texts.error().message;
  EXPECT_EQ(*texts, (std::vector<std::string>{"go s1", "go s2"}));
  EXPECT_FALSE(*has_pending_input_kind(store, run.run_id, "steer"));
  EXPECT_EQ(rows_of(db, "SELECT id, status FROM queued_inputs ORDER BY rowid"),
            (Rows{"s1|consumed", "s2|consumed", "f1|pending"}));
  // Each consumed input is recorded once in input_entries, in the order of the texts returned; f1
  // has no entry because nothing has taken it yet.
  EXPECT_EQ(rows_of(db, "SELECT input_id FROM input_entries ORDER BY sequence"), (Rows{"s1", "s2"}));
  // A client that repeats its request after the input was consumed gets the present status back,
  // and the text is not queued a second time.
  auto replay = queued_input(store, run.run_id, "s1", "steer", "go s1");
  ASSERT_TRUE(replay && *replay);
  EXPECT_EQ(json::to_string(**replay), R"({"queued":true,"id":"s1","status":"consumed"})");
}

TEST(StateRunLife, ARestartSettlesRunsLeftActive) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  // Declared outside the block because the ids are needed after the first store has been closed.
  StartedRun working, stopping;
  {
    Store handle = open_state(path);
    auto store = lock_for_test(handle);
    working = start(store, "req-1", "Write it");
    stopping = start(store, "req-2", "Stop it");
    ASSERT_TRUE(open_stream(store, "resp-1", working.run_id, working.conversation_id));
    // The sources arrive between two deltas, so recovery has to collect text and citations
    // separately and still end up with "partial answer" in one piece.
    ASSERT_TRUE(append_stream_delta(store, "resp-1", working.run_id, working.conversation_id, "partial "));
    agent_types::hosted::Citation cite{"https://a.example", "A", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(append_stream_sources(store, "resp-1", working.run_id, working.conversation_id, {cite}));
    ASSERT_TRUE(append_stream_delta(store, "resp-1", working.run_id, working.conversation_id, "answer"));
    // A stop that was asked for but not carried out is the only difference in how the two runs
    // were left by the user; it makes this one end as cancelled instead of interrupted.
    ASSERT_TRUE(run_recovery::request_stop(store.connection(), stopping.run_id));
    exec_ok(store.connection(), "INSERT INTO model_provider_operations(id, run_id, provider, model, fingerprint) "
                                "VALUES('resp-1', " + q(working.run_id) + ", 'p', 'm', 'f')");
  }  // the process is gone without finishing anything
  Store handle = open_state(path);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  // Read before recovery so that the event check further down sees only what recovery itself
  // published.
  const auto cursor = *event_cursor(store);
  auto active = recover_at_startup(store);
  ASSERT_TRUE(active) << active.error().message;
  // Counts the runs found active, whatever they end as: one interrupted and one cancelled make
  // two.
  EXPECT_EQ(*active, 2);

  EXPECT_EQ(text_of(db, "SELECT status FROM runs WHERE id=" + q(working.run_id)), "interrupted");
  EXPECT_EQ(text_of(db, "SELECT status FROM runs WHERE id=" + q(stopping.run_id)), "cancelled");
  // The single row shows that only one of the two runs gets a recovery record; the run the user
  // stopped is not offered again.
  EXPECT_EQ(rows_of(db, "SELECT generation, code, needs_confirmation FROM run_recovery"), Rows{"1|restart|1"});
  EXPECT_EQ(rows_of(db, "SELECT state FROM model_provider_operations"), Rows{"unresolved"});
  // The sources are written before the text they belong to, and the lifecycle entry closes the
  // run.
  EXPECT_EQ(rows_of(db, "SELECT kind FROM transcript WHERE run_id=" + q(working.run_id) + " ORDER BY sequence"),
            (Rows{"message", "interrupted_sources", "interrupted_response", "run_lifecycle"}));
  // The text sits in the second part of the interrupted response, hence index 1, with both deltas
  // joined.
  EXPECT_EQ(text_of(db, "SELECT json_extract(payload, '$.parts[1].text') FROM transcript WHERE "
                        "kind='interrupted_response'"),
            "partial answer");
  EXPECT_EQ(rows_of(db, "SELECT role, content FROM messages WHERE id='resp-1'"), Rows{"assistant|partial answer"});
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM model_streams"), "0");
  auto events = events_after(store, cursor);
  ASSERT_TRUE(events);
  Rows finished;
  for (const auto& e : *events) {
    if (e.at("kind") == "run.finished") finished.push_back(json::to_string(e.at("data")));
  }
  // The reason keeps the two endings apart: a restart interrupts a run by itself, while user_stop
  // completes what the user had already asked for. The events follow the order in which the runs
  // were started.
  EXPECT_EQ(finished, (Rows{R"({"status":"interrupted","reason":"runtime_restarted"})",
                            R"({"status":"cancelled","reason":"user_stop"})"}));
  auto recoverable = recoverable_runs(store);
  ASSERT_TRUE(recoverable);
  ASSERT_EQ(recoverable->size(), 1u);
  EXPECT_EQ(recoverable->at(0).at("id").as_string(), working.run_id);
  // needs_confirmation tells the caller that the run must not simply be continued without asking;
  // it matches the 1 stored in run_recovery above.
  EXPECT_EQ(json::to_string(recoverable->at(0).at("recovery")),
            R"({"generation":1,"code":"restart","needs_confirmation":true})");
  // A second start-up finds nothing left to do.
  EXPECT_EQ(*recover_at_startup(store), 0);
}

// Stored rows that no longer read must not stop every later start-up: the stream is settled
// without what cannot be read, and each skip is reported.
TEST(StateRunLife, UnreadableRowsDoNotWedgeRecovery) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  const auto run = start(store, "req-1", "Write it");
  const std::string r = q(run.run_id), c = q(run.conversation_id);
  // Each row here is damaged or in the way in its own manner: e1 is valid JSON with a number as
  // url, e2 is not JSON at all, the message id "taken" is already in use by an earlier answer, and
  // the invocation has unreadable metadata while its outcome is uncertain and it still holds
  // graphical.
  exec_ok(db, "INSERT INTO model_streams VALUES('bad-sources', " + r + ", " + c + ", 'text one', 't');"
              "INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) VALUES('e1', " + c +
                  ", " + r + ", 'message.sources', '{\"id\":\"bad-sources\",\"citations\":[{\"url\":1}]}', 't');"
              "INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) VALUES('e2', " + c +
                  ", " + r + ", 'message.sources', 'not json', 't');"
              "INSERT INTO messages VALUES('taken', " + c + ", 'assistant', 'earlier', 't');"
              "INSERT INTO model_streams VALUES('taken', " + r + ", " + c + ", 'text two', 't');"
              "INSERT INTO tool_invocations VALUES('inv', " + c + ", " + r + ", 'resp', 'call', 0, 1, "
              "'desktop_action', '{}', '{not json', 'finalized', '{\"outcome\":\"uncertain\",\"data\":{\"code\":"
              "\"outcome_unknown\"}}', 2);"
              "INSERT INTO actions VALUES('inv', " + r + ", 'x', 'executing', NULL, 't');"
              "INSERT INTO invocation_resource_holds VALUES('inv', " + r + ", 'graphical');");
  std::vector<std::string> skipped;
  RecoveryOptions options;
  // The callback writes into skipped by reference, so that vector has to outlive the recovery
  // call. Only the event name is kept, since the test counts the reports.
  options.log = [&](const json::Object& record) { skipped.push_back(json::to_string(record.at("event"))); };
  auto active = recover_at_startup(store, options);
  ASSERT_TRUE(active) << active.error().message;
  EXPECT_EQ(skipped.size(), 3u);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM model_streams"), "0");
  // The stream "taken" must not overwrite the earlier message with the same id, so "text two" does
  // not appear here. The stream "bad-sources" loses its citations but keeps its text.
  EXPECT_EQ(rows_of(db, "SELECT id, content FROM messages WHERE role='assistant' ORDER BY id"),
            (Rows{"bad-sources|text one", "taken|earlier"}));
  // Both streams are still settled in the transcript, the one with the occupied message id
  // included, so no answer text is lost.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM transcript WHERE kind='interrupted_response'"), "2");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM transcript WHERE kind='interrupted_sources'"), "0");
}

}  // namespace
}  // namespace kovra::runtime::store

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

TEST(StateRunLife, CompletionChecksTheInvocationRecordsOfItsCalls) {
  // The answer has calls and no text, and the second call has null arguments, so the null case
  // goes through the same comparison as a full object.
  Message answer;
  answer.role = "assistant";
  answer.parts = {Part::Call{"c1", "shell", json::parse(R"({"cmd":"ls","n":1})").value(), std::nullopt},
                  Part::Call{"c2", "files", json::Value(), std::nullopt}};
  // Builds the record that belongs to one call. The effect and the id are set first because call
  // and tool are moved away further down and must not be read after that.
  const auto record = [](std::string call, std::string tool, json::Value args) {
    agent_types::Invocation inv;
    if (tool == "shell") inv.tool.effect = agent_types::Effect::write;
    inv.id = "inv-" + call;
    // Differs from the conversation "conv" used below, and the good records are accepted all the
    // same, so the session id is not part of the identity check.
    inv.session_id = "anything";
    inv.run_id = "run";
    inv.response_id = "resp";
    inv.call_id = std::move(call);
    inv.tool.id = std::move(tool);
    inv.arguments = std::move(args);
    inv.grant_revision = 4;
    inv.fingerprint = "fp";
    return inv;
  };
  // The arguments of c1 list n before cmd, the reverse of the answer. They must still match,
  // because the order of members carries no meaning in a JSON object.
  const auto good = [&] {
    return std::vector<agent_types::Invocation>{record("c1", "shell", json::parse(R"({"n":1,"cmd":"ls"})").value()),
                                                record("c2", "files", json::Value())};
  };
  // Records are matched with the calls by number, tool and arguments. The number 1.0 does not
  // match 1, since the integer and the floating-point form count as different arguments. A missing
  // record is a batch error, while a wrong one is an identity error.
  const struct {
    const char* name;
    std::vector<agent_types::Invocation> records;
    std::string_view error;  // empty when accepted
  } cases[] = {
      {"members in another order", good(), ""},
      {"one record short", {good()[0]}, kBatchMismatch},
      {"other arguments", {record("c1", "shell", json::parse(R"({"cmd":"ls","n":1.0})").value()), good()[1]},
       kIdentityMismatch},
      {"other tool", {good()[0], record("c2", "shell", json::Value())}, kIdentityMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, because an accepted completion leaves rows and closes the
    // stream that the next case would open under the same id.
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    ASSERT_TRUE(open_stream(store, "resp", "run", "conv"));
    // The streamed text serves as a marker: it shows below whether a refused completion left the
    // stream alone.
    ASSERT_TRUE(append_stream_delta(store, "resp", "run", "conv", "kept"));
    auto done = complete_stream(store, "resp", "run", "conv", answer, c.records);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      // No message is made even though "kept" was streamed, because the content is taken from the
      // answer and this one has no text.
      EXPECT_FALSE(*done);  // calls only: no message
      // The retry rule in contract follows from the tool's effect: write gives
      // reconcile_before_retry, and files, left at the default effect read, gives fresh_read_only.
      // The ids come from the records, not from the calls.
      EXPECT_EQ(rows_of(db, "SELECT id, ordinal, metadata FROM tool_invocations ORDER BY ordinal"),
                (Rows{R"(inv-c1|0|{"definition":{"id":"shell","version":0,"description":"","schema":null,)"
                      R"("effect":"write","resources":[],"timeout_ms":0,"independent_read":false},"grant_revision":4,)"
                      R"("fingerprint":"fp","contract":{"effect":"write","retry":"reconcile_before_retry"}})",
                      R"(inv-c2|1|{"definition":{"id":"files","version":0,"description":"","schema":null,)"
                      R"("effect":"read","resources":[],"timeout_ms":0,"independent_read":false},"grant_revision":4,)"
                      R"("fingerprint":"fp","contract":{"effect":"read","retry":"fresh_read_only"}})"}));
      EXPECT_EQ(text_of(db, "SELECT count(*) FROM messages"), "0");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
      // A refusal must leave the stream open with its text, so the same response can still be
      // completed with correct records.
      EXPECT_EQ(text_of(db, "SELECT content FROM model_streams"), "kept");
      // Both counts are text and are joined, not added, so "00" means that neither table received
      // a row.
      EXPECT_EQ(text_of(db, "SELECT count(*) FROM transcript") + text_of(db, "SELECT count(*) FROM tool_invocations"),
                "00");
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::store

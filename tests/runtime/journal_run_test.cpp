// The run journal on an encrypted state database: a scripted turn gives the same engine-visible
// answers as the engine's in-memory journal, every committed event reaches the app once and only
// after commit, and a job that fails half-way leaves neither rows nor lines.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;

// What script() saw through the JournalStore interface, kept so that the same steps can be run
// against two journals and their answers compared. The completion flags start at the opposite of
// what the turn should produce: the first attempt must be held open by a pending input and the
// second must end the run, so a flag left unset does not pass for a result.
struct ScriptOutcome {
  std::vector<std::pair<std::string, std::string>> events;  // kind, compact payload
  std::vector<std::string> taken;                           // id:payload of the steering inputs taken
  bool first_completed = true;
  std::size_t first_pending = 0;
  bool second_completed = false;
  std::string stop_before, stop_after;
};

// Unwraps both the parse and the object without a check, so it is only for literals known to hold
// a JSON object, such as {"step":1}.
json::Object object(std::string_view text) { return json::parse(text).value().as_object(); }

// One turn as the engine drives it: a streamed answer, an event, a steering input that keeps the
// run going, then completion. Every answer the engine sees is collected.
Task<Result<ScriptOutcome>> script(ports::JournalStore& journal, std::string run_id) {
  ScriptOutcome out;
  // Generation 0 is the one a freshly started run accepts; RunChecksRefuseWhatMayNotAct shows 1
  // being refused as stale.
  KOVRA_CO_TRY_VOID(co_await journal.begin_run(run_id, 0));
  // The last argument tells an answer stream (false) from a summary stream (true). Only an answer
  // stream produces a stored message.
  KOVRA_CO_TRY_VOID(co_await journal.open_model_stream(run_id, "resp-1", false));
  // Two pieces, so two message.delta events are expected later. Together they spell the text of
  // the completed message below.
  for (const std::string piece : {"Day one", ": Hue."}) {
    ports::ModelEvent delta = ports::ModelEvent::TextDelta{piece};
    KOVRA_CO_TRY_VOID(co_await journal.record_model_event("resp-1", std::move(delta)));
  }
  auto answer = Message::from_text("assistant", "Day one: Hue.");
  // The response id names the stream here and becomes the id of the stored message, which is how
  // the test finds the answer row as 'resp-1'.
  KOVRA_CO_TRY_VOID(co_await journal.complete_message(run_id, "resp-1", std::move(answer), {}));
  json::Value first_step = object(R"({"step":1})");
  KOVRA_CO_TRY(auto waiting, co_await journal.append_event(run_id, "run.progress", std::move(first_step)));
  (void)waiting;
  ports::QueuedInput steer{run_id, "in-1", "steer", json::Value("also Hoi An")};
  // The input has to be queued before the run tries to complete: a pending input is what makes the
  // first complete_or_continue answer "not completed".
  KOVRA_CO_TRY_VOID(co_await journal.queue_input(steer));
  KOVRA_CO_TRY(auto first, co_await journal.complete_or_continue(run_id, {}));
  out.first_completed = first.completed;
  out.first_pending = first.pending.size();
  // Taking the input marks it consumed, so nothing is pending any more and the second
  // complete_or_continue can end the run. Without this step the run would be held open again.
  KOVRA_CO_TRY(auto taken, co_await journal.take_queued_inputs(run_id, "steer"));
  // to_string writes the payload as JSON, so a string keeps its quotes: the entry reads in-1:"also
  // Hoi An", quotes included.
  for (const auto& input : taken) out.taken.push_back(input.id + ":" + json::to_string(input.payload));
  KOVRA_CO_TRY(bool before, co_await journal.stop_requested(run_id));
  out.stop_before = before ? "stop" : "none";
  KOVRA_CO_TRY(auto second, co_await journal.complete_or_continue(run_id, {}));
  out.second_completed = second.completed;
  json::Value second_step = object(R"({"step":2})");
  // The run has already completed here. An event appended after the end must still be accepted, or
  // the macro would return the error and the whole script would fail.
  KOVRA_CO_TRY_VOID(co_await journal.append_event(run_id, "run.progress", std::move(second_step)));
  co_return out;
}

// Runs the one coroutine against the SQLite-backed journal and the in-memory one, compares the
// answers, then checks what only the real journal has: rows, lines and the file on disk.
TEST(JournalRun, ScriptedTurnMatchesTheInMemoryJournal) {
  JournalFixture fx;
  const auto started = fx.start("req-1");
  // The highest sequence before the script runs, so that events written by starting the run can be
  // left out of the later comparison. COALESCE turns the NULL of an empty table into 0.
  const auto cursor_rows = fx.rows("SELECT COALESCE(MAX(sequence),0) FROM runtime_events");

  auto real = fx.run(script(*fx.journal, started.run_id));
  ASSERT_TRUE(real) << real.error().message;

  agent_core::fakes::FakeJournal fake;
  ports::RunRecord record;
  // The in-memory journal is given the run under the ids the fixture handed out and as already
  // running, so both journals start the script from the same position.
  record.id = started.run_id;
  record.session_id = started.conversation_id;
  record.status = "running";
  fake.add_run(record);
  auto reference = fx.run(script(fake, started.run_id));
  ASSERT_TRUE(reference) << reference.error().message;

  EXPECT_EQ(real->first_completed, reference->first_completed);
  EXPECT_EQ(real->first_pending, reference->first_pending);
  EXPECT_EQ(real->taken, reference->taken);
  // Agreement alone would also hold if both journals were wrong in the same way, so the value
  // itself is pinned here, as is the final completion below.
  EXPECT_EQ(real->taken, Rows{R"(in-1:"also Hoi An")"});
  EXPECT_EQ(real->stop_before, reference->stop_before);
  EXPECT_EQ(real->second_completed, reference->second_completed);
  EXPECT_TRUE(real->second_completed);

  // The engine's own events come back as the in-memory journal keeps them.
  auto page = fx.run(fx.journal->events_after(started.conversation_id, 0));
  ASSERT_TRUE(page);
  std::vector<std::string> engine_events;
  // The real page also holds kinds such as message.delta, so it is filtered to run.progress. The
  // in-memory list is compared unfiltered, which also shows that it keeps nothing but these two
  // events.
  for (const auto& e : *page) {
    if (e.kind == "run.progress") engine_events.push_back(e.kind + json::to_string(json::Value(e.payload)));
  }
  std::vector<std::string> fake_events;
  for (const auto& e : fake.events()) fake_events.push_back(e.kind + json::to_string(json::Value(e.payload)));
  EXPECT_EQ(engine_events, fake_events);

  // The rows the turn left, and exactly one line per event row written by the journal, in order.
  EXPECT_EQ(fx.rows("SELECT status FROM runs"), Rows{"completed"});
  EXPECT_EQ(fx.rows("SELECT role, content FROM messages WHERE id='resp-1'"), Rows{"assistant|Day one: Hue."});
  EXPECT_EQ(fx.rows("SELECT id, kind, text, status FROM queued_inputs"), Rows{"in-1|steer|also Hoi An|consumed"});
  // Completing the message removes its stream row, so a finished turn leaves no open stream
  // behind.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM model_streams"), Rows{"0"});
  // run.finished is left out here and from the lines below, so the comparison covers the other
  // events only; the end of the run is checked through its status above. Ordering by sequence
  // makes the rows comparable with the order in which lines were sent.
  const auto event_rows = fx.rows(
      "SELECT kind FROM runtime_events WHERE sequence>" + cursor_rows.front() + " AND kind<>'run.finished' "
      "ORDER BY sequence");
  std::vector<std::string> line_kinds;
  for (const auto& line : fx.lines->taken()) {
    line_kinds.emplace_back(json::parse(line).value().at("kind").as_string());
  }
  std::vector<std::string> journal_kinds;
  for (const auto& kind : line_kinds) {
    if (kind != "run.finished") journal_kinds.push_back(kind);
  }
  EXPECT_EQ(journal_kinds, event_rows);
  // Two deltas for the two pieces, one completed message, then the two steps. Queueing and taking
  // the steering input adds no line.
  EXPECT_EQ(journal_kinds, (Rows{"message.delta", "message.delta", "message.completed", "run.progress",
                                 "run.progress"}));

  // The database on disk is encrypted: no SQLite header, no answer text in the clear.
  const std::string bytes = store::testing::read_file(fx.dir / "state.sqlite");
  // An unencrypted SQLite file opens with this text, 15 characters long before its closing zero
  // byte.
  EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(bytes.find("Day one: Hue."), std::string::npos);
}

// Each job writes first and fails afterwards, once by returning an error and once by throwing.
// Both ways must roll the transaction back and discard the events published in it.
TEST(JournalRun, AFailedJobLeavesNoRowsAndSendsNoLine) {
  JournalFixture fx;
  const auto started = fx.start("req-1");
  const std::string run = started.run_id;
  const std::string conversation = started.conversation_id;
  // Starting the run may already have written events, so the count is compared with this value and
  // not with zero.
  const auto before = fx.rows("SELECT count(*) FROM runtime_events");

  struct Case {
    const char* name;
    // The shape run_job accepts for a job that publishes: the locked store to write through and
    // the feed that collects its events.
    std::function<Result<int>(store::Store::Locked&, store::EventFeed&)> work;
  };
  const std::vector<Case> cases = {
      {"error after an event and a transcript row",
       [&](store::Store::Locked& store, store::EventFeed& feed) -> Result<int> {
         KOVRA_TRY_VOID(feed.publish(store, "run.progress", conversation, run, json::Value(json::Object())));
         // The empty parts list serves as a marker: the LIKE pattern below looks for exactly this
         // text to tell whether the row survived.
         KOVRA_TRY_VOID(store::append_transcript(store.connection(), conversation, run, "message",
                                                 json::parse(R"({"role":"user","parts":[]})").value()));
         return Error::coded("boom", "failed half-way");
       }},
      {"exception after an event",
       [&](store::Store::Locked& store, store::EventFeed& feed) -> Result<int> {
         KOVRA_TRY_VOID(feed.publish(store, "run.progress", conversation, run, json::Value(json::Object())));
         // The exception must come back from run_job as a failed result. If it escaped, the loop
         // would never reach the checks on rows and lines.
         throw std::runtime_error("thrown half-way");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = fx.run(run_job(fx.db, JobKind::transaction, c.work));
    EXPECT_FALSE(failed);
    EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events"), before);
    // Counts only message rows carrying the empty parts list, so transcript rows left by starting
    // the run cannot disturb the result.
    EXPECT_EQ(fx.rows("SELECT count(*) FROM transcript WHERE kind='message' AND payload LIKE '%\"parts\":[]%'"),
              Rows{"0"});
    EXPECT_TRUE(fx.lines->taken().empty());
  }

  // The store is usable at once after a failed job, and the next event gets its line.
  auto next = fx.run(fx.journal->append_event(run, "run.progress", object(R"({"after":"failure"})")));
  ASSERT_TRUE(next) << next.error().message;
  const auto lines = fx.lines->taken();
  ASSERT_EQ(lines.size(), 1u);
  // The line sent to the app and the record returned to the caller must carry the same sequence,
  // since both describe one event row.
  EXPECT_EQ(json::parse(lines[0]).value().at("sequence").as_int64(), next->sequence);
}

// The driver settled the run while the engine, abandoned, still cleaned up; the engine's own end
// arrives afterwards and changes nothing: no status, no sweep, no hand-over, no event.
TEST(JournalRun, ARunsEndIsWrittenOnce) {
  // late is the status the engine reports once the run is already interrupted, and code is the
  // error that comes with it, if there is one.
  struct Case {
    const char* name;
    std::string late;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"failed after the driver's end", "failed", "model_failed"},
      {"completed after the driver's end", "completed", std::nullopt},
      {"cancelled after the driver's end", "cancelled", std::nullopt},
      {"the same end again", "interrupted", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case gets a fixture of its own inside the loop, so the queries on runs see a single
    // run and no leftovers of the case before.
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    const auto run = fx.start("req-1");
    {
      auto guard = lock_for_test(*fx.db->store);
      // Stands for the driver's end. The inner scope gives the store's lock back before the
      // journal's own job needs it.
      ASSERT_TRUE(store::finish_run(guard, run.run_id, "interrupted"));
      // An input and an approval are planted as pending after the end. A second end that still
      // swept would change their status, so they make an unwanted sweep visible.
      ASSERT_TRUE(guard.connection().exec(
          "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) VALUES('late','" + run.run_id +
          "','follow_up','more','pending','x');"
          "INSERT INTO approvals(id,run_id,action,reason,status) VALUES('ap','" +
          run.run_id + "','{}','x','pending')"));
    }
    const auto events = fx.rows("SELECT count(*) FROM runtime_events");
    const auto lifecycle = fx.rows("SELECT count(*) FROM transcript WHERE kind='run_lifecycle'");
    // The journal reports success although it changes nothing: to the engine, an end that comes
    // too late is not an error.
    ASSERT_TRUE(fx.run(fx.journal->run_status(run.run_id, c.late, c.code)));
    // Status and error are joined by a bar, with a NULL error shown as empty. "interrupted|"
    // therefore also proves that a late code such as model_failed was not written.
    EXPECT_EQ(fx.rows("SELECT status || '|' || COALESCE(error,'') FROM runs"), Rows{"interrupted|"});
    EXPECT_EQ(fx.rows("SELECT status FROM queued_inputs WHERE id='late'"), Rows{"pending"});
    EXPECT_EQ(fx.rows("SELECT status FROM approvals WHERE id='ap'"), Rows{"pending"});
    EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events"), events);
    EXPECT_EQ(fx.rows("SELECT count(*) FROM transcript WHERE kind='run_lifecycle'"), lifecycle);
    // The store itself refuses a second end.
    auto guard = lock_for_test(*fx.db->store);
    // One layer down the same attempt is an error with its own code, unlike run_status above,
    // which answers success.
    auto again = store::finish_run(guard, run.run_id, "failed", std::string("late"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, store::kRunAlreadyEnded);
  }
}

// A job that committed stands even when its events cannot be read back afterwards: they wait for
// the next job and leave then, in order.
TEST(JournalRun, EventsThatCannotBeReadBackWaitForTheNextJob) {
  JournalFixture fx;
  const auto started = fx.start("req-1");
  const std::string run = started.run_id;
  const std::string conversation = started.conversation_id;
  // Every statement prepared while set is refused: the feed's read-back after the commit fails.
  const auto refuse_reads = [](void*, int action, const char*, const char*, const char*, const char*) {
    // SQLite asks the authorizer while it prepares a statement. Denying only SELECT lets the
    // commit go through and breaks the reading afterwards. The lambda captures nothing because
    // SQLite takes a plain function pointer.
    return action == SQLITE_SELECT ? SQLITE_DENY : SQLITE_OK;
  };
  // The two payloads differ so that the order of the delayed lines can be checked. The authorizer
  // is set after both publishes, so that their own statements are not refused.
  auto work = [&](store::Store::Locked& store, store::EventFeed& feed) -> Result<int> {
    KOVRA_TRY_VOID(feed.publish(store, "run.progress", conversation, run, json::Value(1)));
    KOVRA_TRY_VOID(feed.publish(store, "run.progress", conversation, run, json::Value(2)));
    ::sqlite3_set_authorizer(store.connection().handle(), refuse_reads, nullptr);
    return 7;
  };
  auto done = fx.run(run_job(fx.db, JobKind::transaction, work));
  // The rows are committed by now, so the caller must get the job's own result, 7, and not the
  // failure to read the events back.
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, 7);
  EXPECT_TRUE(fx.lines->taken().empty());
  // Lifts the ban from inside a job, because the connection is reached through the locked store.
  // This job publishes nothing itself: the lines that leave after it are the two left waiting.
  auto lift = [](store::Store::Locked& store) -> Result<void> {
    ::sqlite3_set_authorizer(store.connection().handle(), nullptr, nullptr);
    return ok();
  };
  // Even a job of kind read sends waiting events, so they do not depend on another write.
  ASSERT_TRUE(fx.run(run_job(fx.db, JobKind::read, lift)));
  const auto lines = fx.lines->taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0]).value().at("data"), json::Value(1));
  EXPECT_EQ(json::parse(lines[1]).value().at("data"), json::Value(2));
}

// Each refusal is checked on both ways of beginning a run, begin_run and begin_watched_run, which
// must agree on the message.
TEST(JournalRun, RunChecksRefuseWhatMayNotAct) {
  JournalFixture fx;
  const auto running = fx.start("req-1");
  const auto waiting = fx.start("req-2");
  {
    auto guard = lock_for_test(*fx.db->store);
    // Only the status is changed, so the refusal of this run at generation 0 can come from nothing
    // else.
    ASSERT_TRUE(guard.connection().exec("UPDATE runs SET status='waiting_approval' WHERE id='" +
                                                waiting.run_id + "'"));
  }
  struct Case {
    std::string run;
    std::uint64_t generation;
    std::string error;  // empty: accepted
  };
  // The second case is the active run with a wrong generation, the third a correct generation on a
  // run that is not running. An unknown run gets the same message as an inactive one.
  const std::vector<Case> cases = {
      {running.run_id, 0, ""},
      {running.run_id, 1, "Stale execution generation"},
      {waiting.run_id, 0, "Run is not active"},
      {"no-such-run", 0, "Run is not active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run + "/" + std::to_string(c.generation));
    auto checked = fx.run(fx.journal->begin_run(c.run, c.generation));
    // Success is mapped to an empty string, so one comparison covers accepted and refused cases.
    EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
    // The begin that also takes the stop watcher's first look and opens the run refuses alike, and
    // opens it as open_run does.
    auto watched = fx.run(fx.journal->begin_watched_run(c.run, c.generation));
    // In the accepted case the run was already begun two lines earlier with the same generation.
    // Beginning it again is allowed, so a begin does not use the generation up.
    EXPECT_EQ(watched ? std::string() : watched.error().message, c.error);
    if (!watched) continue;
    // The optional must hold false, not be empty: the look for a stop was taken and found none.
    EXPECT_EQ(watched->stop_requested, std::optional<bool>(false));
    auto opened = fx.run(fx.journal->open_run(c.run));
    // opening and pending are optional too, so they are asserted before being read; a missing one
    // should end the test and not be dereferenced.
    ASSERT_TRUE(opened && watched->opening);
    EXPECT_EQ(watched->opening->run.id, opened->run.id);
    EXPECT_EQ(watched->opening->run.status, "running");
    EXPECT_EQ(watched->opening->unresolved.size(), opened->unresolved.size());
    ASSERT_TRUE(watched->opening->pending && opened->pending);
    EXPECT_EQ(watched->opening->pending->kinds, opened->pending->kinds);
  }
}

TEST(JournalRun, StopRequestEndsTheRunCancelled) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  EXPECT_FALSE(*fx.run(fx.journal->stop_requested(run.run_id)));
  ASSERT_TRUE(fx.run(fx.journal->request_stop(run.run_id)));
  EXPECT_TRUE(*fx.run(fx.journal->stop_requested(run.run_id)));
  // A stop request does not make the begin fail. The run still begins and the answer carries the
  // stop, leaving it to the caller to act on it.
  EXPECT_EQ(fx.run(fx.journal->begin_watched_run(run.run_id, 0))->stop_requested, std::optional<bool>(true));
  // The engine reports completed, yet the row must read cancelled: a stop requested earlier
  // outranks the reported status.
  ASSERT_TRUE(fx.run(fx.journal->run_status(run.run_id, "completed", std::nullopt)));
  EXPECT_EQ(fx.rows("SELECT status FROM runs"), Rows{"cancelled"});
}

TEST(JournalRun, QueuedInputsAreIdempotentByIdAndRefuseAnotherPayload) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  ports::QueuedInput compact{run.run_id, "c-1", "compact", json::parse(R"({"reason":"size"})").value()};
  ASSERT_TRUE(fx.run(fx.journal->queue_input(compact)));
  // The same id with the same payload succeeds again without adding a row, so a caller can repeat
  // the request.
  ASSERT_TRUE(fx.run(fx.journal->queue_input(compact)));
  // An object payload is stored in the text column as compact JSON, while the plain string of the
  // scripted turn is stored bare, without quotes.
  EXPECT_EQ(fx.rows("SELECT id, kind, text, status FROM queued_inputs"),
            Rows{R"(c-1|compact|{"reason":"size"}|pending)"});
  // The new payload differs by one letter and has the same length, so the conflict can only be
  // found by comparing content.
  compact.payload = json::parse(R"({"reason":"sizf"})").value();
  auto conflict = fx.run(fx.journal->queue_input(compact));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message, "Input ID payload conflict");

  auto outcome = fx.run(fx.journal->complete_or_continue(run.run_id, {}));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->completed);
  ASSERT_EQ(outcome->pending.size(), 1u);
  // The payload must come back as the object it was queued as, although the column holds text.
  EXPECT_EQ(json::to_string(outcome->pending[0].payload), R"({"reason":"size"})");

  // A finished run takes no more input.
  auto taken = fx.run(fx.journal->take_queued_inputs(run.run_id, "compact"));
  ASSERT_TRUE(taken);
  // With the input taken nothing is pending, so this call ends the run. That is what the refusal
  // below depends on.
  ASSERT_TRUE(fx.run(fx.journal->complete_or_continue(run.run_id, {})));
  // A new id, so the refusal comes from the ended run and not from the payload conflict checked
  // above.
  ports::QueuedInput late{run.run_id, "c-2", "follow_up", json::Value("more")};
  auto refused = fx.run(fx.journal->queue_input(late));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Run no longer accepts input");
}

TEST(JournalRun, SummaryStreamsLiveInTheirJournalOnly) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "sum-1", true)));
  ports::ModelEvent piece = ports::ModelEvent::TextDelta{"Earlier: trip planning."};
  ASSERT_TRUE(fx.run(fx.journal->record_model_event("sum-1", piece)));
  // A summary stream gets no row even after text has arrived: its text lives in the journal object
  // that opened it.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM model_streams"), Rows{"0"});

  // A second journal on the same database does not know the stream, which shows that nothing about
  // it was shared through the store.
  RuntimeJournal other(fx.db, session::run_environment);
  auto unknown = fx.run(other.summary_stream("sum-1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Not a summary stream");

  auto text = fx.run(fx.journal->summary_stream("sum-1"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Earlier: trip planning.");
  // Reading the summary also removes it, so a second read fails with the same message as an
  // unknown id. A caller has to keep the text it got.
  auto again = fx.run(fx.journal->summary_stream("sum-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Not a summary stream");

  // Closing: a summary stream answers false; an empty answer stream is dropped; one with text is
  // kept as an interrupted answer.
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "sum-2", true)));
  EXPECT_FALSE(*fx.run(fx.journal->close_model_stream("sum-2")));
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "resp-empty", false)));
  EXPECT_FALSE(*fx.run(fx.journal->close_model_stream("resp-empty")));
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "resp-part", false)));
  // The text stops in the middle of a word, as an interrupted answer would; having any text at all
  // is what decides that the stream is kept.
  ports::ModelEvent partial = ports::ModelEvent::TextDelta{"Half an answ"};
  ASSERT_TRUE(fx.run(fx.journal->record_model_event("resp-part", partial)));
  EXPECT_TRUE(*fx.run(fx.journal->close_model_stream("resp-part")));
  EXPECT_EQ(fx.rows("SELECT count(*) FROM model_streams"), Rows{"0"});
  // Only the partial answer became a message. Neither the summaries nor the empty answer left one.
  EXPECT_EQ(fx.rows("SELECT id FROM messages WHERE role='assistant'"), Rows{"resp-part"});
}

// A step is written before its action goes out and completed by a receipt afterwards, so the
// stored state tells which actions have a known result.
TEST(JournalRun, StepsKeepIntentAndReceipt) {
  JournalFixture fx;
  // Steps are keyed by invocation id and index, which together form the step id, as in inv-1:0. No
  // run or tool row has to exist for them here.
  ASSERT_TRUE(fx.run(fx.journal->begin_step("inv-1", 0, json::parse(R"({"click":[1,2]})").value())));
  ASSERT_TRUE(fx.run(fx.journal->begin_step("inv-1", 1, json::parse(R"({"type":"hi"})").value())));
  ASSERT_TRUE(fx.run(fx.journal->finish_step("inv-1", 0, json::parse(R"({"ok":true})").value())));
  // A receipt is written once. Even an identical one is refused, unlike a queued input, where the
  // same payload is accepted again.
  EXPECT_FALSE(fx.run(fx.journal->finish_step("inv-1", 0, json::parse(R"({"ok":true})").value())));
  auto steps = fx.run(fx.journal->read_steps("inv-1"));
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ(json::to_string((*steps)[0].to_value()),
            R"({"index":0,"step_id":"inv-1:0","action":{"click":[1,2]},"state":"recorded","receipt":{"ok":true}})");
  // A step that was begun but not finished stays at dispatching with a null receipt, so it cannot
  // be mistaken for one that was recorded.
  EXPECT_EQ(json::to_string((*steps)[1].to_value()),
            R"({"index":1,"step_id":"inv-1:1","action":{"type":"hi"},"state":"dispatching","receipt":null})");
}

}  // namespace
}  // namespace kovra::runtime::journal

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using Rows = std::vector<std::string>;

TEST(JournalTools, StartMovesAPlannedCallOnceAndAnnouncesIt) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  {
    auto guard = lock_for_test(*fx.db->store);
    // The calls are inserted as planned directly, since planned is the state start_tool expects to
    // find.
    ASSERT_TRUE(guard.connection().exec(
        "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
        "arguments,state) VALUES('inv-1','" + run.conversation_id + "','" + run.run_id +
        "','resp','call-1',0,1,'conversation_search','{\"query\":\"hue\"}','planned'),('inv-2','" +
        run.conversation_id + "','" + run.run_id + "','resp','call-2',1,1,'write','{}','planned')"));
  }
  // Only the id is set. The tool, call id and arguments in the announced line therefore come from
  // the stored row, not from this object.
  Invocation first;
  first.id = "inv-1";
  ASSERT_TRUE(fx.run(fx.journal->start_tool(first)));
  // The first start moved the row out of planned, so the second finds nothing to start and must
  // not announce the call again.
  auto again = fx.run(fx.journal->start_tool(first));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Invocation already dispatched");

  ASSERT_TRUE(fx.run(fx.journal->request_stop(run.run_id)));
  Invocation second;
  second.id = "inv-2";
  auto stopped = fx.run(fx.journal->start_tool(second));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Run stop requested");

  // A run that is over refuses a call before it goes out; the engine records the refusal.
  const auto ended = fx.start("req-2");
  {
    auto guard = lock_for_test(*fx.db->store);
    ASSERT_TRUE(guard.connection().exec(
        "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
        "arguments,state) VALUES('inv-3','" + ended.conversation_id + "','" + ended.run_id +
        "','resp','call-3',0,1,'write','{}','planned'); UPDATE runs SET status='completed' WHERE id='" +
        ended.run_id + "'"));
  }
  Invocation third;
  third.id = "inv-3";
  auto over = fx.run(fx.journal->start_tool(third));
  ASSERT_FALSE(over);
  // Recovers the typed refusal from a general error. It is empty for any other kind of error, so
  // the assertion also checks that this one can be told apart.
  const auto refusal = agent_core::invocation::RejectedBeforeDispatch::from(over.error());
  ASSERT_TRUE(refusal) << over.error().message;
  EXPECT_EQ(refusal->code, "run_not_active");
  EXPECT_EQ(refusal->reason, "The run no longer accepts tool dispatch.");

  // The refused calls have left planned as well: a refusal does not put the row back. The state
  // alone thus does not show whether a call went out.
  EXPECT_EQ(fx.rows("SELECT id, state FROM tool_invocations ORDER BY id"),
            (Rows{"inv-1|validated", "inv-2|validated", "inv-3|validated"}));
  const auto lines = fx.lines->taken();
  // One line for three calls: a refused start announces nothing.
  ASSERT_EQ(lines.size(), 1u);
  // For this search tool the stored arguments are repeated under history_query, here
  // {"query":"hue"}.
  EXPECT_EQ(json::to_string(json::parse(lines[0]).value().at("data")),
            R"({"call_id":"call-1","tool":"conversation_search","response_id":"resp","invocation_id":"inv-1",)"
            R"("history_query":{"query":"hue"},"requested_observation":null})");
}

TEST(JournalTools, CleanupHoldsKeepTheRunPendingUntilConfirmed) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  EXPECT_FALSE(*fx.run(fx.journal->resources_pending(run.run_id)));
  ASSERT_TRUE(fx.run(fx.journal->mark_process_cleanup(run.run_id)));
  // Marking twice keeps a single hold, so the one confirmation below is enough to release the run.
  ASSERT_TRUE(fx.run(fx.journal->mark_process_cleanup(run.run_id)));
  EXPECT_EQ(fx.rows("SELECT count(*) FROM invocation_resource_holds"), Rows{"1"});
  EXPECT_TRUE(*fx.run(fx.journal->resources_pending(run.run_id)));
  ASSERT_TRUE(fx.run(fx.journal->confirm_process_cleanup(run.run_id)));
  EXPECT_FALSE(*fx.run(fx.journal->resources_pending(run.run_id)));
}

// One appended event is split in two: the row count goes into a projection event, and the inner
// stats object becomes the statistics event that follows it.
TEST(JournalEvents, StatisticsGoOutAsProjectionThenStatistics) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  auto payload = json::parse(R"({"rows_read":12,"stats":{"tokens":900}})").value().as_object();
  auto record = fx.run(fx.journal->append_event(run.run_id, "context.stats", payload));
  ASSERT_TRUE(record);
  // The caller gets the second of the two events back, holding only the inner object and no longer
  // rows_read.
  EXPECT_EQ(json::to_string(json::Value(record->payload)), R"({"tokens":900})");
  auto page = fx.run(fx.journal->events_after(run.conversation_id, 0));
  ASSERT_TRUE(page);
  std::vector<std::string> seen;
  for (const auto& e : *page) {
    // Only the context events are kept, because the page starts at sequence 0 and may hold events
    // from starting the run. pages_read was not in the payload and so appears as null.
    if (e.kind.starts_with("context.")) seen.push_back(e.kind + json::to_string(json::Value(e.payload)));
  }
  EXPECT_EQ(seen, (Rows{R"(context.projection{"rows_read":12,"pages_read":null})", R"(context.stats{"tokens":900})"}));
  // The returned sequence is the last one in the page, so a reader continuing from it has passed
  // both events.
  EXPECT_EQ(page->back().sequence, record->sequence);
}

}  // namespace
}  // namespace kovra::runtime::journal

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;

// A sources event carries the whole list so far and not just the new entry, so the latest one is
// enough to show all sources of the stream.
TEST(JournalStreams, EachCitationRepublishesTheStreamsSourcesSoFar) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "resp-1", false)));
  for (const char* url : {"https://a.example/", "https://b.example/"}) {
    ports::ModelEvent cited = ports::ModelEvent::Citation{{url, "t", std::nullopt, std::nullopt, std::nullopt}};
    ASSERT_TRUE(fx.run(fx.journal->record_model_event("resp-1", cited)));
  }
  std::vector<std::size_t> counts;
  for (const auto& line : fx.lines->taken()) {
    const auto event = json::parse(line).value();
    if (event.at("kind") == "message.sources") counts.push_back(event.at("data").at("citations").as_array().size());
  }
  // The first citation publishes one source and the second publishes both, hence 1 and then 2.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2}));

  // A closed stream's citations are forgotten: a stream opened again under the id starts afresh.
  EXPECT_FALSE(*fx.run(fx.journal->close_model_stream("resp-1")));
  ASSERT_TRUE(fx.run(fx.journal->open_model_stream(run.run_id, "resp-1", false)));
  ports::ModelEvent cited = ports::ModelEvent::Citation{{"https://c.example/", "t", std::nullopt, std::nullopt,
                                                         std::nullopt}};
  ASSERT_TRUE(fx.run(fx.journal->record_model_event("resp-1", cited)));
  const auto last = json::parse(fx.lines->taken().back()).value();
  // Had the closed stream's two citations been kept, this list would hold three entries.
  EXPECT_EQ(last.at("data").at("citations").as_array().size(), 1u);
}

}  // namespace
}  // namespace kovra::runtime::journal

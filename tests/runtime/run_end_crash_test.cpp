// A run's end and its `run.finished` exist together: a runtime killed between the engine's record of
// the end and the driver's announcement gets the announcement from the next start-up's recovery.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

// Starts a run in a conversation of its own, because no conversation id is passed. Tests that
// start several runs in one database give each a different request. A failure throws, since
// gtest's ASSERT macros cannot be used in a function that returns a value.
StartedRun start_plan_run(Store::Locked& store, std::string_view request) {
  RunOptions options;
  options.settings.model = "m";
  options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
  auto run = start_run(store, std::nullopt, request, "fp", "Plan the trip", options, {});
  if (!run) throw std::runtime_error(run.error().message);
  return *run;
}

// Payloads come back as stored text in sequence order, so a test can compare them byte for byte.
// An empty result means the run is still unannounced. The id is spliced into the SQL, so it must
// not contain a quote.
std::vector<std::string> finished_rows(sqlite::Database& db, std::string_view run_id) {
  return rows_of(db, "SELECT payload FROM runtime_events WHERE kind='run.finished' AND run_id='" +
                         std::string(run_id) + "' ORDER BY sequence");
}

// The child: records the run's end as the engine's journal does, tells the parent, then waits to
// be killed before the driver could announce it.
[[noreturn]] void end_run_until_killed(const std::filesystem::path& path, int fd) {
  // The child opens the database itself, after the fork, because an SQLite connection must not be
  // carried across a fork. The parent opens the file only once the child is dead.
  auto handle = Store::open(path, key_text(kTestKey), schema_options());
  // A setup failure leaves through _exit, which skips the exit handlers copied from the test
  // process. The statuses 2, 3 and 4 tell which step failed.
  if (!handle) ::_exit(2);
  auto store = lock_for_test(*handle);
  const auto run = start_plan_run(store, "req-1");
  if (!finish_run(store, run.run_id, "completed")) ::_exit(3);
  const std::string id = run.run_id;
  // The id is sent only after finish_run has returned, so a parent that has read it knows the end
  // is recorded and may kill at once.
  if (::write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(4);
  // pause returns after a handled signal, hence the loop. The store and its lock are still open
  // when SIGKILL arrives, so no destructor gets to tidy up.
  for (;;) ::pause();
}

// The pipe orders the two processes: the child records the end, the parent reads the id, kills the
// child, reaps it and only then opens the same file to run the recovery twice.
TEST(RunEndCrash, AKillBetweenTheEndAndItsAnnouncementIsRepairedAtStartUp) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    end_run_until_killed(path, fds[1]);
  }
  ::close(fds[1]);
  std::string run_id(36, '\0');
  // With the parent's own write end closed, a child that exits early makes this read return 0
  // instead of blocking, and the test fails here. The 36 bytes are the whole text of a run id.
  ASSERT_EQ(::read(fds[0], run_id.data(), run_id.size()), static_cast<ssize_t>(run_id.size()));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child before the database is opened ensures that its connection and file locks are
  // gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGKILL shows that the child was still waiting. A normal exit would mean that one of
  // its own steps had failed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(fds[0]);

  Store handle = open_state(path);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  ASSERT_EQ(text_of(db, "SELECT status FROM runs"), "completed");
  // Checked before the recovery: the child wrote no announcement and opening the store adds none,
  // so the row found later must come from recover_at_startup.
  EXPECT_TRUE(finished_rows(db, run_id).empty());
  auto recovered = recover_at_startup(store);
  ASSERT_TRUE(recovered) << recovered.error().message;
  // The returned number does not count announcements: it is 0 here although this call adds one.
  EXPECT_EQ(*recovered, 0);
  EXPECT_EQ(finished_rows(db, run_id),
            std::vector<std::string>{R"({"status":"completed","reason":"model_end","cleanup_pending":false})"});
  // A later start finds it announced and adds nothing.
  ASSERT_TRUE(recover_at_startup(store));
  EXPECT_EQ(finished_rows(db, run_id).size(), 1u);
}

// Each case ends one run, recovers once and compares what is announced. The reason follows the
// status, and for a failed run the stored error: review_required is passed on as it is, while the
// sentence "It broke." becomes run_failed.
TEST(RunEndCrash, StartUpAnnouncesOnlyEndsNoOneAnnounced) {
  struct Case {
    const char* name;
    std::string status;
    std::string error;       // the run's stored error, empty for none
    bool announced;          // the driver wrote `run.finished`
    bool helper;             // a helper agent's conversation, whose runs are announced as every run's
    const char* finished;    // the `run.finished` payloads afterwards, joined; empty for none
  };
  const std::vector<Case> cases = {
      {"completed", "completed", "", false, false,
       R"({"status":"completed","reason":"model_end","cleanup_pending":false})"},
      {"cancelled", "cancelled", "", false, false,
       R"({"status":"cancelled","reason":"user_stop","cleanup_pending":false})"},
      {"failed with the engine's code", "failed", "review_required", false, false,
       R"({"status":"failed","reason":"review_required","cleanup_pending":false})"},
      {"failed with a sentence", "failed", "It broke.", false, false,
       R"({"status":"failed","reason":"run_failed","cleanup_pending":false})"},
      {"announced by its driver", "completed", "", true, false, R"({"status":"completed"})"},
      {"a helper's run", "completed", "", false, true,
       R"({"status":"completed","reason":"model_end","cleanup_pending":false})"},
  };
  // A new database for each case keeps one run per store and lets the same request id be used
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    const auto run = start_plan_run(store, "req-1");
    // The table writes "no error" as an empty string, while finish_run takes an absent value for
    // it.
    const std::optional<std::string> error = c.error.empty() ? std::nullopt : std::optional<std::string>(c.error);
    ASSERT_TRUE(finish_run(store, run.run_id, c.status, error));
    if (c.announced) {
      // This payload is shorter than the one recovery writes, so a replaced or added row would
      // show in the comparison.
      ASSERT_TRUE(append_event(store, "run.finished", run.conversation_id, run.run_id,
                               json::parse(R"({"status":"completed"})").value()));
    }
    if (c.helper) {
      // The run's conversation becomes the child side of a link. The parent ids name nothing that
      // this test creates.
      ASSERT_TRUE(db.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,"
                          "kind,depth,state,created_at,scope) VALUES('" + run.conversation_id +
                          "','parent','parent-run','inv','helper','helper',1,'idle',0,'{}')"));
    }
    ASSERT_TRUE(recover_at_startup(store));
    const auto rows = finished_rows(db, run.run_id);
    std::string joined;
    // Joining the rows checks number and content at once: a second announcement would double the
    // text, and no row leaves it empty.
    for (const auto& row : rows) joined += row;
    EXPECT_EQ(joined, c.finished);
  }
}

// A start reads only the settled runs still without their announcement, which the database keeps
// as runs change. After every change of a run's life that list is what reading every run finds
// (a settled run without `run.finished`), and a start announces what it holds.
TEST(RunEndCrash, TheUnannouncedRunsAreWhatEveryRunSaysAfterEachChange) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  // Declared outside the block because the id is needed after the first handle has closed.
  std::string written_before;
  {
    Store handle = open_state(path);
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    // The reference answer, worked out from the runs and events tables alone. kEndedRunStatuses is
    // spliced in as the parenthesised list after IN.
    const std::string every_run = "SELECT r.id FROM runs r WHERE r.status IN " + std::string(kEndedRunStatuses) +
                                  " AND NOT EXISTS(SELECT 1 FROM runtime_events e WHERE e.run_id=r.id AND "
                                  "e.kind='run.finished') ORDER BY r.id";
    // Both queries sort by run id, so their results can be compared as vectors.
    const auto kept = [&] { return rows_of(db, "SELECT run_id FROM runs_unannounced ORDER BY run_id"); };
    const auto a = start_plan_run(store, "req-a");
    const auto b = start_plan_run(store, "req-b");
    // Writes the table directly, past the store's functions, so the list has to follow the row
    // itself and not a particular call.
    const auto set_status = [&](const StartedRun& run, std::string_view status) {
      exec_ok(db, "UPDATE runs SET status='" + std::string(status) + "' WHERE id='" + run.run_id + "'");
    };
    struct Step {
      const char* name;
      std::function<void()> change;
      std::size_t unannounced;
    };
    // The steps build on one another, so their order matters. Run a ends (1), is announced (0),
    // loses its announcement (1) and goes live (0); then both runs end (2), b changes its ending
    // (2), a copy arrives (3) and a's conversation goes (2).
    const std::vector<Step> steps = {
        {"two live runs", [] {}, 0},
        {"one ends", [&] { ASSERT_TRUE(finish_run(store, a.run_id, "completed")); }, 1},
        {"its driver announces it",
         [&] {
           ASSERT_TRUE(append_event(store, "run.finished", a.conversation_id, a.run_id,
                                    json::parse(R"({"status":"completed"})").value()));
         },
         0},
        {"its announcement goes",
         [&] { exec_ok(db, "DELETE FROM runtime_events WHERE kind='run.finished' AND run_id='" + a.run_id + "'"); },
         1},
        {"it is live again", [&] { set_status(a, "running"); }, 0},
        {"both end",
         [&] {
           ASSERT_TRUE(finish_run(store, a.run_id, "failed", std::string("It broke.")));
           ASSERT_TRUE(finish_run(store, b.run_id, "cancelled"));
         },
         2},
        {"an ended run ends otherwise", [&] { set_status(b, "failed"); }, 2},
        {"a run written already ended",
         [&] {
           // Covers a row inserted with an ended status, where no update takes place. The SELECT
           // supplies the columns by position, so it must match the order of the runs table. The
           // copy shares b's conversation and therefore survives the deletion of a's.
           exec_ok(db, "INSERT INTO runs SELECT 'copied', conversation_id, 'req-c', fingerprint, 'completed', "
                       "provider, model, NULL, created_at FROM runs WHERE id='" + b.run_id + "'");
         },
         3},
        {"a conversation deleted with its run", [&] { ASSERT_TRUE(delete_conversation(store, a.conversation_id)); }, 2},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      // A failed ASSERT inside a step leaves only that step's lambda, so these checks still run.
      // The fixed count guards against both queries being wrong in the same way.
      EXPECT_EQ(kept(), rows_of(db, every_run));
      EXPECT_EQ(kept().size(), step.unannounced);
    }
    ASSERT_TRUE(recover_at_startup(store));
    EXPECT_TRUE(kept().empty());
    // b was cancelled and then set to failed by plain SQL, which stored no error, so the reason
    // falls back to run_failed.
    EXPECT_EQ(finished_rows(db, b.run_id),
              std::vector<std::string>{R"({"status":"failed","reason":"run_failed","cleanup_pending":false})"});
    EXPECT_EQ(finished_rows(db, "copied").size(), 1u);

    // A database written before the list existed gets it filled at its next open.
    written_before = start_plan_run(store, "req-d").run_id;
    ASSERT_TRUE(finish_run(store, written_before, "completed"));
    // Puts the file back to its state before the list: the table goes, and so does the migration's
    // record, so that the next open applies the migration again.
    std::string forget = "DROP TABLE runs_unannounced; DELETE FROM schema_migrations WHERE name='unannounced_runs';";
    // An underscore matches any character in LIKE, so it is escaped here. Dropping the table does
    // not drop triggers that sit on other tables, so they are removed by name.
    for (const auto& trigger : rows_of(db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE "
                                           "'runs\\_unannounced\\_%' ESCAPE '\\'")) {
      forget += "DROP TRIGGER " + trigger + ";";
    }
    exec_ok(db, forget);
  }
  Store reopened = open_state(path);
  auto again = lock_for_test(reopened);
  // No recovery runs on this handle, so the open itself filled the list. It holds one run because
  // the earlier ones were announced above.
  EXPECT_EQ(rows_of(again.connection(), "SELECT run_id FROM runs_unannounced"),
            std::vector<std::string>{written_before});
}

}  // namespace
}  // namespace kovra::runtime::store

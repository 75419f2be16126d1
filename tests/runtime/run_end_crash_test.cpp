// A run's end and its `run.finished` exist together: a runtime killed between the engine's record of
// the end and the driver's announcement gets the announcement from the next start-up's recovery.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

StartedRun start_plan_run(Store::Locked& store, std::string_view request) {
  RunOptions options;
  options.settings.model = "m";
  options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
  auto run = start_run(store, std::nullopt, request, "fp", "Plan the trip", options, {});
  if (!run) throw std::runtime_error(run.error().message);
  return *run;
}

std::vector<std::string> finished_rows(sqlite::Database& db, std::string_view run_id) {
  return rows_of(db, "SELECT payload FROM runtime_events WHERE kind='run.finished' AND run_id='" +
                         std::string(run_id) + "' ORDER BY sequence");
}

// The child: records the run's end as the engine's journal does, tells the parent, then waits to
// be killed before the driver could announce it.
[[noreturn]] void end_run_until_killed(const std::filesystem::path& path, int fd) {
  auto handle = Store::open(path, key_text(kTestKey), schema_options());
  if (!handle) ::_exit(2);
  auto store = lock_for_test(*handle);
  const auto run = start_plan_run(store, "req-1");
  if (!finish_run(store, run.run_id, "completed")) ::_exit(3);
  const std::string id = run.run_id;
  if (::write(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(4);
  for (;;) ::pause();
}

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
  ASSERT_EQ(::read(fds[0], run_id.data(), run_id.size()), static_cast<ssize_t>(run_id.size()));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(fds[0]);

  Store handle = open_state(path);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  ASSERT_EQ(text_of(db, "SELECT status FROM runs"), "completed");
  EXPECT_TRUE(finished_rows(db, run_id).empty());
  auto recovered = recover_at_startup(store);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(*recovered, 0);
  EXPECT_EQ(finished_rows(db, run_id),
            std::vector<std::string>{R"({"status":"completed","reason":"model_end","cleanup_pending":false})"});
  // A later start finds it announced and adds nothing.
  ASSERT_TRUE(recover_at_startup(store));
  EXPECT_EQ(finished_rows(db, run_id).size(), 1u);
}

TEST(RunEndCrash, StartUpAnnouncesOnlyEndsNoOneAnnounced) {
  struct Case {
    const char* name;
    std::string status;
    std::string error;       // the run's stored error, empty for none
    bool announced;          // the driver wrote `run.finished`
    bool helper;             // a helper agent's conversation, whose runs no driver announces
    const char* finished;    // the `run.finished` payloads afterwards, joined; empty for none
  };
  const std::vector<Case> cases = {
      {"completed", "completed", "", false, false, R"({"status":"completed","reason":"model_end","cleanup_pending":false})"},
      {"cancelled", "cancelled", "", false, false, R"({"status":"cancelled","reason":"user_stop","cleanup_pending":false})"},
      {"failed with the engine's code", "failed", "review_required", false, false,
       R"({"status":"failed","reason":"review_required","cleanup_pending":false})"},
      {"failed with a sentence", "failed", "It broke.", false, false,
       R"({"status":"failed","reason":"run_failed","cleanup_pending":false})"},
      {"announced by its driver", "completed", "", true, false, R"({"status":"completed"})"},
      {"a helper's run", "completed", "", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    const auto run = start_plan_run(store, "req-1");
    const std::optional<std::string> error = c.error.empty() ? std::nullopt : std::optional<std::string>(c.error);
    ASSERT_TRUE(finish_run(store, run.run_id, c.status, error));
    if (c.announced) {
      ASSERT_TRUE(append_event(store, "run.finished", run.conversation_id, run.run_id,
                               json::parse(R"({"status":"completed"})").value()));
    }
    if (c.helper) {
      ASSERT_TRUE(db.exec("INSERT INTO agent_links(child_session,parent_session,parent_run,parent_invocation,name,"
                          "kind,depth,state,created_at,scope) VALUES('" + run.conversation_id +
                          "','parent','parent-run','inv','helper','helper',1,'idle',0,'{}')"));
    }
    ASSERT_TRUE(recover_at_startup(store));
    const auto rows = finished_rows(db, run.run_id);
    std::string joined;
    for (const auto& row : rows) joined += row;
    EXPECT_EQ(joined, c.finished);
  }
}

}  // namespace
}  // namespace kovra::runtime::store

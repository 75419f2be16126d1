// The files an `exec` command changed, recorded for its call: which folder of the grant is
// watched, and the rows written after a command changed files there.

#include <fstream>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/run_host/command_files.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::run_host::command_files {
namespace {

using model_port::testing::LineCapture;
using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

// Checks two steps of tracking a command's changed files: picking a folder from a grant and a home
// path, and writing the changed files of that folder to the state database. The first test
// compares `watched_directory` with a table in which no value means nothing is watched. The second
// fills a folder with new, old, hidden and dependency files, runs `record_changes` on the runtime
// and reads the table back. It then makes inserts fail and records again under another invocation
// id.
TEST(CommandFiles, WatchedFolderOfTheGrant) {
  struct Case {
    std::optional<std::string> workspace;
    std::optional<std::string> working_directory;
    std::optional<std::string> watched;
  };
  const char* home = "/home/ana";
  // A working directory takes precedence over the workspace: `/work` with `/home/ana/` yields
  // nothing, because the second path is the home folder despite its trailing slash.
  const std::vector<Case> cases = {
      {"/work/site", std::nullopt, "/work/site"},
      {"/work/site", "/work/site/app", "/work/site/app"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt},
      {"//", std::nullopt, std::nullopt},
      {"/home/ana", std::nullopt, std::nullopt},
      {"/work", "/home/ana/", std::nullopt},
      {"/home/ana/notes", std::nullopt, "/home/ana/notes"},
  };
  for (const auto& c : cases) {
    protocol::Permissions grant;
    grant.workspace = c.workspace;
    grant.working_directory = c.working_directory;
    const auto watched = watched_directory(grant, home);
    EXPECT_EQ(watched ? std::optional<std::string>(watched->string()) : std::nullopt, c.watched)
        << c.workspace.value_or("-") << " " << c.working_directory.value_or("-");
  }
  // Without a home path there is nothing to compare the workspace with, so the same `/home/ana`
  // that is refused above is accepted here.
  protocol::Permissions grant;
  grant.workspace = "/home/ana";
  EXPECT_TRUE(watched_directory(grant, nullptr));
}

TEST(CommandFiles, ChangedFilesAreRecordedForTheCall) {
  TempDir dir;
  LineCapture lines(dir / "lines");
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto services = program::assemble_services(
      {{}, runtime.blocking_executor(), runtime.executor(),
       std::make_shared<store::Store>(open_state(dir / "state.sqlite"))});
  const auto folder = dir / "work";
  std::filesystem::create_directories(folder / "node_modules");
  std::ofstream(folder / "before.txt") << "old";
  // The write time is moved back one hour, before `started`; otherwise this file, written just
  // now, would count as changed by the command.
  std::filesystem::last_write_time(folder / "before.txt",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // One second of slack keeps the files written next on the later side of the start, even where
  // file times are coarser than the system clock.
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(1);
  std::ofstream(folder / "made.txt") << "12345";
  std::ofstream(folder / ".hidden") << "x";
  std::ofstream(folder / "node_modules" / "dep.js") << "x";

  protocol::Permissions grant;
  grant.workspace = folder.string();
  auto recorded = runtime.block_on(record_changes(services, grant, "inv-1", started));
  ASSERT_TRUE(recorded) << recorded.error().message;
  {
    auto guard = lock_for_test(*services->store);
    EXPECT_EQ(rows_of(guard.connection(), "SELECT invocation_id, path, size FROM command_files"),
              std::vector<std::string>{"inv-1|" + (folder / "made.txt").string() + "|5"});
    // A TEMP trigger exists only on the connection that creates it, so it has to be created on the
    // store's own connection to abort the next insert.
    ASSERT_TRUE(guard.connection().exec("CREATE TEMP TRIGGER refuse_files BEFORE INSERT ON command_files BEGIN "
                                        "SELECT RAISE(ABORT,'disk full'); END"));
  }
  // The command has run: a list that cannot be stored does not fail its call.
  EXPECT_TRUE(runtime.block_on(record_changes(services, grant, "inv-2", started)));
  auto guard = lock_for_test(*services->store);
  EXPECT_EQ(rows_of(guard.connection(), "SELECT count(*) FROM command_files WHERE invocation_id='inv-2'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kovra::runtime::run_host::command_files

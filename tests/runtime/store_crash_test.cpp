// A runtime killed while its store is open leaves nothing readable in the data folder, and the
// next open finds every committed row.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/store/store.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

TEST(StoreCrash, NothingInTheDataFolderHoldsPlaintextAfterAKill) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  const std::string marker = "PLAINTEXT-MARKER-d41d8cd9";

  // The child does all the writing and leaves only through `_exit` or the kill, so no destructor
  // runs there: the store is not closed and the shared temporary folder is not deleted. Each exit
  // code marks the step that failed.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = open_store(path);
    if (!store) ::_exit(2);
    auto locked = lock_for_test(*store);
    sqlite::Database& db = locked.connection();
    for (int i = 0; i < 200; ++i) {
      // One transaction per row makes 200 separate commits, all of which must survive.
      auto tx = locked.transaction();
      if (!tx) ::_exit(3);
      auto stmt = db.prepare_pooled("INSERT INTO notes(body) VALUES(?1)");
      if (!stmt) ::_exit(4);
      if (!stmt->bind_text(1, marker + " row " + std::to_string(i) + " " + std::string(300, 'p'))) ::_exit(5);
      if (!stmt->run()) ::_exit(6);
      if (!tx->commit()) ::_exit(7);
    }
    // An uncommitted change too, spilled into the log by a tiny cache.
    if (!db.exec("PRAGMA cache_size = 2")) ::_exit(10);
    // Left open on purpose, so the kill lands in the middle of a change to every row.
    if (!db.exec("BEGIN; UPDATE notes SET body = body || ' " + marker + " uncommitted'")) ::_exit(8);
    ::kill(::getpid(), SIGKILL);
    ::_exit(9);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << WEXITSTATUS(status);

  // SQLite removes the log when the last connection closes normally, so its presence shows that
  // the store was cut off and that the scan below covers the log.
  ASSERT_TRUE(std::filesystem::exists(dir / "state.sqlite-wal"));
  for (const auto& name : kovra::testing::file_names(dir.path())) {
    const std::string bytes = read_file(dir / name);
    EXPECT_EQ(bytes.find(marker), std::string::npos) << name;
    // A shorter run of the 300-letter filler also catches a body split across pages, where the
    // marker may be absent.
    EXPECT_EQ(bytes.find(std::string(64, 'p')), std::string::npos) << name;
  }

  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().message;
  auto locked = lock_for_test(*store);
  EXPECT_EQ(text_of(locked.connection(), "SELECT count(*) FROM notes WHERE body LIKE '" + marker + " row %'"), "200");
  EXPECT_EQ(text_of(locked.connection(), "SELECT count(*) FROM notes WHERE body LIKE '%uncommitted'"), "0");
  EXPECT_EQ(text_of(locked.connection(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace kovra::runtime::store

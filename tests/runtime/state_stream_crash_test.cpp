// A runtime killed with SIGKILL in the middle of a streamed answer: the next open finds every
// committed delta (written alone or a batch per transaction) and nothing half written, and start-up
// recovery settles the run.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

std::string delta(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "<%05d>", i);
  return buf;
}

// The child: starts a run, opens a stream and appends deltas until it is killed, telling the
// parent through `fd` how many deltas have committed.
[[noreturn]] void stream_until_killed(const std::filesystem::path& path, int fd) {
  auto store = Store::open(path, key_text(kTestKey), schema_options());
  if (!store) ::_exit(2);
  auto guard = lock_for_test(*store);
  RunOptions options;
  options.settings.model = "m";
  options.permissions = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
  auto run = start_run(guard, std::string("conv"), "req", "fp", "Write a long answer", options, {});
  if (!run || !open_stream(guard, "resp", run->run_id, "conv")) ::_exit(3);
  // Single pieces and batches of up to seven, each batch one transaction, as a fast stream writes.
  for (int i = 0, round = 0;; ++round) {
    std::vector<std::string> batch;
    for (int n = round % 8; n >= 0; --n) batch.push_back(delta(i++));
    const bool written = batch.size() == 1
                             ? static_cast<bool>(append_stream_delta(guard, "resp", run->run_id, "conv", batch[0]))
                             : static_cast<bool>(append_stream_deltas(guard.connection(), "resp", run->run_id, "conv",
                                                                      batch));
    if (!written) ::_exit(4);
    const int committed = i;
    if (::write(fd, &committed, sizeof committed) != sizeof committed) ::_exit(5);
  }
}

TEST(StateStreamCrash, AKilledStreamKeepsEveryCommittedDeltaAndIsSettledAtStartUp) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    stream_until_killed(path, fds[1]);
  }
  ::close(fds[1]);
  int reported = 0;
  while (reported < 200) {
    int n = 0;
    ASSERT_EQ(::read(fds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "the child stopped early";
    reported = n;
  }
  ::kill(pid, SIGKILL);  // while it is inside the next delta's transaction or between two
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(fds[0]);

  Store handle = open_state(path);

  auto store = lock_for_test(handle);
  auto& db = store.connection();
  const std::string content = text_of(db, "SELECT content FROM model_streams WHERE id='resp'");
  const std::size_t width = delta(0).size();
  ASSERT_EQ(content.size() % width, 0u) << "a delta was kept in part";
  const int kept = static_cast<int>(content.size() / width);
  EXPECT_GE(kept, reported);
  std::string expected;
  for (int i = 0; i < kept; ++i) expected += delta(i);
  EXPECT_EQ(content, expected);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM runtime_events WHERE kind='message.delta'"), std::to_string(kept));
  EXPECT_EQ(text_of(db, "SELECT group_concat(json_extract(payload, '$.text'), '') FROM (SELECT payload FROM "
                        "runtime_events WHERE kind='message.delta' ORDER BY sequence)"),
            expected);
  EXPECT_EQ(text_of(db, "PRAGMA integrity_check"), "ok");

  auto recovered = recover_at_startup(store);
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_EQ(*recovered, 1);
  EXPECT_EQ(text_of(db, "SELECT status FROM runs"), "interrupted");
  EXPECT_EQ(text_of(db, "SELECT content FROM messages WHERE id='resp'"), expected);
  EXPECT_EQ(text_of(db, "SELECT json_extract(payload, '$.parts[1].text') FROM transcript WHERE "
                        "kind='interrupted_response'"),
            expected);
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM model_streams"), "0");
}

}  // namespace
}  // namespace kovra::runtime::store

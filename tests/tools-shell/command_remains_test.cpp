// What a killed worker's command may leave running is gone only when that is known: its worker
// gone is not enough while a reaper may still hold the command's lease, or while the lease could
// not be opened to tell.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

namespace fs = std::filesystem;

// A child of the test that holds a read lock on `path`, as a host shell's reaper holds its lease,
// until it is killed.
pid_t hold_lock(const fs::path& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const char locked = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
    (void)!::write(ready[1], &locked, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char locked = '0';
  const bool told = child > 0 && ::read(ready[0], &locked, 1) == 1 && locked == '1';
  ::close(ready[0]);
  return told ? child : -1;
}

// The identity of a worker that has ended and been reaped.
WorkerIdentity ended_worker() {
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ::waitpid(child, nullptr, 0);
  return WorkerIdentity{child, 1};
}

TEST(CommandRemains, AWorkerGoneIsNotEnoughWhileTheLeaseHoldsOrCannotBeRead) {
  char pattern[] = "/tmp/kovra-remains-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  const fs::path lease = base / "kovra-exec-lease-1";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes what is at `lease`
    bool held;                      // a reaper holds its lock
    bool gone;
  } cases[] = {
      {"no lease file: nothing to follow", [] {}, false, true},
      {"a lease no reaper holds", [&] { std::ofstream(lease) << "token"; }, false, true},
      {"a lease its reaper still holds", [&] { std::ofstream(lease) << "token"; }, true, false},
      // A symbolic link is refused, as a lease that cannot be opened for want of descriptors is.
      {"a lease that cannot be opened", [&] { fs::create_symlink(base / "elsewhere", lease); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const pid_t reaper = c.held ? hold_lock(lease) : 0;
    ASSERT_GE(reaper, 0);
    std::vector<Remains> remains(1);
    remains.front().worker = ended_worker();
    follow_lease(remains.front(), lease.string());
    // As the supervision finds it once the lease is withdrawn.
    std::error_code ignored;
    fs::remove(lease, ignored);
    EXPECT_EQ(await_gone(remains, std::chrono::milliseconds(0)).front(), c.gone);
    if (reaper > 0) {
      ::kill(reaper, SIGKILL);
      ::waitpid(reaper, nullptr, 0);
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
}  // namespace kovra::tools_shell::processes

#include "descendants.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovra::reaper {
namespace {

// One process of the kernel's table and its parent.
struct Entry {
  pid_t pid;
  pid_t parent;
  bool below;  // a descendant of this process
};

// The table as read in one pass, grown with the C library's allocator: the reaper links nothing
// else.
struct Table {
  Entry* entries = nullptr;
  std::size_t size = 0;
  std::size_t room = 0;

  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table() { std::free(entries); }

  bool add(pid_t pid, pid_t parent) {
    // Never more than the kernel has pids, however often the lists change while they are read.
    constexpr std::size_t kMostEntries = std::size_t{1} << 22;
    if (size == kMostEntries) return false;
    if (size == room) {
      const std::size_t more = room == 0 ? 512 : room * 2;
      auto* grown = static_cast<Entry*>(std::realloc(entries, more * sizeof(Entry)));
      if (grown == nullptr) return false;
      entries = grown;
      room = more;
    }
    entries[size++] = Entry{pid, parent, false};
    return true;
  }
  const Entry* find(pid_t pid) const {
    std::size_t low = 0;
    std::size_t high = size;
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (entries[mid].pid == pid) return &entries[mid];
      if (entries[mid].pid < pid) low = mid + 1;
      else high = mid;
    }
    return nullptr;
  }
};

// The parent named by /proc/<pid>/stat; -1 when the process is gone or the line unreadable.
pid_t parent_of(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char line[1024];
  ssize_t got = -1;
  do {
    got = ::read(fd, line, sizeof line - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return -1;
  line[got] = '\0';
  // The command name may hold anything, a parenthesis included: the fields follow its last one.
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
  char* end = nullptr;
  const long parent = std::strtol(close + 4, &end, 10);
  if (end == close + 4) return -1;
  return static_cast<pid_t>(parent);
}

void sort_by_pid(Table& table) {
  std::qsort(table.entries, table.size, sizeof(Entry), [](const void* a, const void* b) {
    const pid_t x = static_cast<const Entry*>(a)->pid;
    const pid_t y = static_cast<const Entry*>(b)->pid;
    return x < y ? -1 : (x > y ? 1 : 0);
  });
}

// Adds the children of every thread of `pid` as the kernel lists them; false when no thread's list
// could be read (the process ended, or the kernel keeps no such list).
bool add_children(Table& table, pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(path);
  if (tasks == nullptr) return false;
  bool listed = false;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%.16s/children", static_cast<int>(pid), task->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    listed = true;
    long child = 0;
    for (;;) {
      char chunk[4096];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        if (chunk[i] >= '0' && chunk[i] <= '9') {
          child = child * 10 + (chunk[i] - '0');
        } else if (child > 0) {
          (void)table.add(static_cast<pid_t>(child), pid);
          child = 0;
        }
      }
    }
    if (child > 0) (void)table.add(static_cast<pid_t>(child), pid);
    ::close(fd);
  }
  ::closedir(tasks);
  return listed;
}

// Every descendant, walked down from this process's own children; false when the kernel keeps no
// lists of children.
bool read_tree(Table& table, pid_t self) {
  if (!add_children(table, self)) return false;
  for (std::size_t i = 0; i < table.size; ++i) (void)add_children(table, table.entries[i].pid);
  for (std::size_t i = 0; i < table.size; ++i) table.entries[i].below = true;
  sort_by_pid(table);
  return true;
}

// Every process of the system with its parent.
bool read_table(Table& table) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool whole = true;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const pid_t parent = parent_of(static_cast<pid_t>(pid));
    if (parent < 0) continue;  // ended meanwhile
    if (!table.add(static_cast<pid_t>(pid), parent)) {
      whole = false;
      break;
    }
  }
  ::closedir(proc);
  sort_by_pid(table);
  return whole;
}

// Whether a process whose parent is `parent` is below this process, as far as `table` is marked.
bool is_below(const Table& table, pid_t self, pid_t parent) {
  if (parent == self) return true;
  const Entry* entry = table.find(parent);
  return entry != nullptr && entry->below;
}

// Marks every descendant: a pass marks the children of what is marked, until one marks nothing.
void mark_below(Table& table, pid_t self) {
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < table.size; ++i) {
      Entry& entry = table.entries[i];
      if (!entry.below && is_below(table, self, entry.parent)) entry.below = grew = true;
    }
  }
}

// Sends SIGKILL to every marked process, each first held by a pidfd and found still below this
// process: a pid that ended and was taken by another process meanwhile is never signalled.
void kill_marked(const Table& table, pid_t self) {
  for (std::size_t i = 0; i < table.size; ++i) {
    const Entry& entry = table.entries[i];
    if (!entry.below) continue;
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
    if (held < 0) continue;
    if (is_below(table, self, parent_of(entry.pid))) {
      (void)::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
    }
    ::close(held);
  }
}

// Waits up to `milliseconds` for a child's end; false when none came.
bool child_ended_within(const sigset_t& children, long milliseconds) {
  const timespec limit{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  return ::sigtimedwait(&children, nullptr, &limit) == SIGCHLD;
}

}  // namespace

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool reap_ended(Watched& watched) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got > 0) {
      if (got == watched.pid) {
        watched.reaped = true;
        watched.status = status;
      }
      continue;
    }
    if (got == 0) return true;
    if (errno == EINTR) continue;
    return false;  // ECHILD: nothing left
  }
}

void end_descendants(Watched& watched) {
  // A killed process ends in moments, and an orphan is this process's child by then: each end
  // wakes the wait at once. Only a wait that no end cut short reads the table again, for what
  // was started meanwhile or cannot be killed; those waits grow ever longer.
  constexpr long kFirstPauseMs = 8;
  constexpr long kLongestPauseMs = 128;
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &children, &previous);
  const pid_t self = ::getpid();
  long pause = kFirstPauseMs;
  while (reap_ended(watched)) {
    // Whatever a pass misses is found by a later one: none ends while a child is left.
    Table table;
    if (!read_tree(table, self)) {
      (void)read_table(table);
      mark_below(table, self);
    }
    kill_marked(table, self);
    while (reap_ended(watched) && child_ended_within(children, pause)) {
    }
    if (pause < kLongestPauseMs) pause *= 2;
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace kovra::reaper

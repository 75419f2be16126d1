/*
 * Under the test hook, writes a line of cost figures for each statement SQLite reports as ended,
 * and tells whether a chosen file currently exists to simulate a full disk. Without the hook both
 * entry points do nothing.
 */
#include "sqlite_test_trace.hpp"

#ifdef KOVRA_SQL_TEST_TRACE
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#endif

namespace kovra::sqlite::detail {

#ifdef KOVRA_SQL_TEST_TRACE
namespace {

// One write of a whole line to a file opened for appending, so the lines of the process's
// connections, written from several threads, never interleave.
void append_line(const std::string& line) noexcept {
  const char* path = std::getenv("KOVRA_TEST_SQL_TRACE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

int statement_ended(unsigned kind, void* context, void* statement, void*) noexcept {
  if (kind != SQLITE_TRACE_PROFILE) return 0;
  // An exception must not unwind through SQLite's C frames, so a failure here only loses the line.
  try {
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    const char* file = sqlite3_db_filename(static_cast<sqlite3*>(context), "main");
    std::string line = file != nullptr ? std::filesystem::path(file).filename().string() : std::string();
    // The final 1 zeroes the counter after reading, so a reused statement that takes 40 steps
    // twice reports 40 and 40, not 40 and 80.
    line += '\t' + std::to_string(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1));
    line += '\t' + std::to_string(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1));
    line += '\t';
    // Tabs separate the fields and a newline ends the record, so those in the SQL become spaces.
    for (const char* c = sqlite3_sql(stmt); c != nullptr && *c != '\0'; ++c) {
      line += *c == '\n' || *c == '\t' ? ' ' : *c;
    }
    line += '\n';
    append_line(line);
  } catch (...) {
  }
  return 0;
}

}  // namespace

bool disk_full_for_test() noexcept {
  // The variable is read once, on the first call; the file's existence is tested on every call.
  static const char* const path = [] {
    const char* value = std::getenv("KOVRA_TEST_SQL_FULL");
    return value != nullptr && *value != '\0' ? value : nullptr;
  }();
  return path != nullptr && ::access(path, F_OK) == 0;
}

void trace_for_test(sqlite3* db) noexcept {
  const char* path = std::getenv("KOVRA_TEST_SQL_TRACE");
  if (path == nullptr || *path == '\0') return;
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, statement_ended, db);
}
#else
void trace_for_test(sqlite3*) noexcept {}
bool disk_full_for_test() noexcept { return false; }
#endif

}  // namespace kovra::sqlite::detail

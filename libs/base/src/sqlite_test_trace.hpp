#pragma once
// The statement trace of test trees: a test that checks what the program's reads cost on a folder
// of its own making counts each statement's work as SQLite does.

#include <sqlite3.h>

namespace kovra::sqlite::detail {

// With KOVRA_TEST_SQL_TRACE naming a file (in a test tree only: the KOVRA_SQL_TEST_TRACE hook),
// every statement the connection runs is appended to that file as it ends, one line each: the
// database file's name, the virtual machine steps it took, the rows it stepped through in full
// scans, then its text as written (never a bound value). Elsewhere nothing.
void trace_for_test(sqlite3* db) noexcept;

// With KOVRA_TEST_SQL_FULL naming a path (in a test tree only, under the same hook), every write
// of a database file, its log or its journal fails as on a full disk (SQLITE_FULL) while a file
// exists at that path: a test fills the disk at the moment it chooses. Elsewhere always false.
bool disk_full_for_test() noexcept;

}  // namespace kovra::sqlite::detail

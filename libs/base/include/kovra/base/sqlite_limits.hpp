#pragma once
// The per-connection limits of a connection that runs SQL a third party wrote (a Studio's
// migrations, its core's statements, the agent's queries on a Studio's store). They bound what one
// value, one statement and one parse may take, so such SQL meets SQLite's own refusal ("string or
// blob too big", "Expression tree is too large", "too many terms in compound SELECT", ...) long
// before it fills a process. They cannot bound the time of one function call (an O(n·m) LIKE,
// instr or replace runs to its end with no progress check inside it) nor the sum of many values of
// one statement: that is the kernel's bound on the child process such SQL runs in.

#include <cstdint>

struct sqlite3;

namespace kovra::sqlite {

// The largest text or blob (and row) a third party's SQL may make or read: `zeroblob`,
// `randomblob`, `replace` and `group_concat` could otherwise make a gigabyte in one step. It is
// the largest power of two that one value can take in the process that runs such SQL (the Studio
// worker, whose allocation budget leaves 160 MiB to its work), so that one value too big is
// SQLite's "string or blob too big" and only several together meet the process's own bound.
// (`printf` answers NULL instead of a text over the limit: SQLite's own way.)
inline constexpr int kThirdPartyValueBytes = 134217728;  // 128 MiB

// Sets the limits on `db`: values and statement texts of kThirdPartyValueBytes, SQLite's default
// expression depth, compound terms, columns and LIKE/GLOB pattern length (set here so that a build
// of SQLite with other defaults does not move them), a bound on a statement's program, no attached
// databases and no helper threads.
void limit_third_party_sql(sqlite3* db) noexcept;

}  // namespace kovra::sqlite

#include "kovra/base/sqlite_limits.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>

namespace kovra::sqlite {
namespace {

// A program of this many instructions is already a statement text of many megabytes; each
// instruction costs some 24 bytes before it runs.
constexpr int kProgramInstructions = 25000000;

constexpr std::array<std::pair<int, int>, 10> kLimits = {{
    {SQLITE_LIMIT_LENGTH, kThirdPartyValueBytes},
    {SQLITE_LIMIT_SQL_LENGTH, kThirdPartyValueBytes},
    {SQLITE_LIMIT_COLUMN, 2000},
    {SQLITE_LIMIT_EXPR_DEPTH, 1000},
    {SQLITE_LIMIT_COMPOUND_SELECT, 500},
    {SQLITE_LIMIT_VDBE_OP, kProgramInstructions},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 1000},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
}};

}  // namespace

void limit_third_party_sql(sqlite3* db) noexcept {
  for (const auto& [limit, value] : kLimits) sqlite3_limit(db, limit, value);
}

}  // namespace kovra::sqlite

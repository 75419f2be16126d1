// Any text, read by SQLite itself and by the SQL text rule: whenever SQLite, compiling the text's
// statements one after another as a migration does, is asked to call fts3_tokenizer, the rule has
// refused the text. Statements are compiled, never run, on a fresh in-memory connection of ours.
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"

namespace {

int note_call(void* called, int action, const char*, const char* name, const char*, const char*) {
  if (action == SQLITE_FUNCTION && name != nullptr && sqlite3_stricmp(name, "fts3_tokenizer") == 0) {
    *static_cast<bool*>(called) = true;
  }
  return SQLITE_OK;
}

// Whether SQLite names the function in a statement it compiles, up to the first it cannot.
bool sqlite_calls(std::string_view sql) {
  auto db = kovra::sqlite::Database::open(":memory:");
  if (!db || !db->exec("CREATE TABLE t(a, b)")) std::abort();
  bool called = false;
  sqlite3_set_authorizer(db->handle(), &note_call, &called);
  while (!sql.empty() && !called) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db->handle(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    sqlite3_finalize(raw);
    if (rc != SQLITE_OK || tail == nullptr || tail == sql.data()) break;
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
  }
  sqlite3_set_authorizer(db->handle(), nullptr, nullptr);
  return called;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  if (kovra::studio_contract::refused_sql_text(sql)) return 0;
  if (sqlite_calls(sql)) std::abort();
  return 0;
}

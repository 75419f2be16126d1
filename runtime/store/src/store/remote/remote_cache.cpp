// The remote cache's rows. Every write trims on the same held connection, so a trim never
// interleaves with another writer; a value too large to keep deletes only its own key's older row,
// so one large resource neither evicts the rest of the cache nor leaves a stale value behind.

#include "kovra/runtime/store/remote_cache.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::remote {
namespace {

Result<std::int64_t> stored_characters(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT COALESCE(SUM(length(value)), 0) FROM remote_cache"));
  KOVRA_TRY(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : std::int64_t{0};
}

// The characters of the value's compact text, counted as it is written and never kept: a value too
// large for the cache (a whole resource is 14 MB of base64) is then refused without its text.
std::size_t text_characters(const json::Value& value) {
  struct Counting final : json::Sink {
    unicode::ScalarCount count;
    void write(std::string_view bytes) override { count.feed(bytes); }
  } sink;
  {
    json::Writer writer(sink);
    writer.value(value);
  }
  return sink.count.finish();
}

}  // namespace

Result<std::optional<CachedRow>> read_cached(sqlite::Database& db, std::string_view key, std::string_view kind) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT value, at FROM remote_cache WHERE key=?1 AND kind=?2", key, kind));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<CachedRow>();
  return std::optional<CachedRow>(CachedRow{std::string(stmt.column_text(0)), std::string(stmt.column_text(1))});
}

Result<void> write_cached(sqlite::Database& db, std::string_view key, std::string_view kind, const json::Value& value) {
  if (text_characters(value) > kCacheCharacters) {
    return detail::exec(db, "DELETE FROM remote_cache WHERE key=?1", key);
  }
  const std::string text = json::to_string(value);
  const std::string now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO remote_cache(key, kind, value, at) VALUES(?1, ?2, ?3, ?4) "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value, at=excluded.at",
                              key, kind, std::string_view(text), std::string_view(now)));
  return trim_cache(db);
}

Result<void> trim_cache(sqlite::Database& db) {
  KOVRA_TRY_VOID(detail::exec(db,
                              "DELETE FROM remote_cache WHERE key NOT IN "
                              "(SELECT key FROM remote_cache ORDER BY at DESC LIMIT ?1)",
                              static_cast<std::int64_t>(kCacheRows)));
  for (;;) {
    KOVRA_TRY(const std::int64_t total, stored_characters(db));
    if (total <= static_cast<std::int64_t>(kCacheCharacters)) return ok();
    KOVRA_TRY_VOID(detail::exec(
        db, "DELETE FROM remote_cache WHERE key IN (SELECT key FROM remote_cache ORDER BY at ASC LIMIT 1)"));
  }
}

Result<void> clear_cache_rows(sqlite::Database& db) { return db.exec("DELETE FROM remote_cache"); }

}  // namespace kovra::runtime::store::remote

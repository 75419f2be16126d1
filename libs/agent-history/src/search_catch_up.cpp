// The index status a search starts from.

#include "search_statements.hpp"

namespace kovra::agent_history::query::detail {
namespace {

Result<std::int64_t> integer(sqlite::Database& db, std::string_view sql, std::string_view scope) {
  KOVRA_TRY(auto stmt, bound(db, sql, {scope}));
  KOVRA_TRY(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

Result<json::Object> status(sqlite::Database& db, IndexLayout layout, std::string_view scope) {
  const auto& tables = names(layout);
  KOVRA_TRY(const auto through,
            integer(db, "SELECT COALESCE((SELECT through_sequence FROM history_state WHERE scope=?1),0)", scope));
  const std::string journal_sql = "SELECT COALESCE(MAX(sequence),0) FROM " + std::string(tables.entries) + " WHERE " +
                                  std::string(tables.scope) + "=?1";
  KOVRA_TRY(const auto journal, integer(db, journal_sql, scope));
  KOVRA_TRY(auto error_stmt, bound(db, "SELECT last_error FROM history_state WHERE scope=?1", {scope}));
  KOVRA_TRY(const bool has_state, error_stmt.step());
  json::Value last_error = nullptr;
  if (has_state && !error_stmt.column_is_null(0)) last_error = error_stmt.column_text(0);
  KOVRA_TRY(const auto pending, integer(db, "SELECT COUNT(*) FROM history_pending WHERE scope=?1", scope));
  KOVRA_TRY(const auto gaps, integer(db, "SELECT COUNT(*) FROM history_gaps WHERE scope=?1", scope));
  json::Object out;
  out["unavailable_sources"] = gaps;
  out["version"] = 3;
  out["mode"] = "lexical";
  out["semantic_available"] = false;
  out["last_error"] = std::move(last_error);
  out["embedding_adapters"] = json::Array();
  out["indexed_through_sequence"] = through;
  out["journal_through_sequence"] = journal;
  out["pending_entries"] = pending;
  out["complete"] = pending == 0 && through >= journal;
  return out;
}

}  // namespace

Result<json::Object> catch_up(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                              const async::CancellationToken&, std::chrono::milliseconds) {
  return status(db, layout, scope);
}

}  // namespace kovra::agent_history::query::detail

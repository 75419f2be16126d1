// One bounded reconciliation step of a scope, and the scope's status. The cursor
// (`through_sequence`) only passes an entry once it is completely indexed, so a large entry holds
// the cursor back and is resumed first by the next step.

#include "kovra/agent_history/reconcile.hpp"

#include <optional>
#include <string>
#include <vector>

#include "document_batch.hpp"
#include "index_entry.hpp"
#include "kovra/agent_history/documents.hpp"
#include "kovra/agent_history/index_schema.hpp"
#include "kovra/agent_history/journal_sources.hpp"
#include "layout_sql.hpp"

namespace kovra::agent_history {
namespace {

// The entries past the cursor, read one at a time as the step works through them, so that each
// payload is read once: a step ends long before the entries it could take when they are large.
constexpr std::string_view kNewEntries =
    "SELECT sequence,run_id,payload FROM {entries} WHERE {scope}=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3";

Result<sqlite::Statement> scoped(sqlite::Database& db, std::string_view sql, std::string_view scope) {
  KOVRA_TRY(auto stmt, db.prepare_pooled(sql));
  KOVRA_TRY_VOID(stmt.bind_text(1, scope));
  return stmt;
}

Result<std::int64_t> scoped_int(sqlite::Database& db, std::string_view sql, std::string_view scope) {
  KOVRA_TRY(auto stmt, scoped(db, sql, scope));
  KOVRA_TRY(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

Result<void> run_pair(sqlite::Database& db, std::string_view sql, std::string_view scope, std::int64_t value) {
  KOVRA_TRY(auto stmt, scoped(db, sql, scope));
  KOVRA_TRY_VOID(stmt.bind_int64(2, value));
  return stmt.run();
}

// What one step works through, with the budget of documents it may still write and the documents
// it holds back to write together.
struct Step {
  const async::CancellationToken& cancel;
  const StepLimits& limits;
  std::size_t budget;
  index::DocumentBatch batch;

  // Whether the step goes on: neither cancelled nor given up.
  Result<void> live() const {
    if (cancel.is_cancelled() || (limits.give_up && limits.give_up())) return Error::coded(engine::kCancelled);
    return ok();
  }
};

Result<std::vector<std::int64_t>> queued_behind(sqlite::Database& db, std::string_view scope, std::int64_t through,
                                                std::int64_t limit) {
  KOVRA_TRY(auto read, scoped(db,
                              "SELECT sequence FROM history_pending WHERE scope=?1 AND sequence<=?2 ORDER BY "
                              "sequence LIMIT ?3",
                              scope));
  KOVRA_TRY_VOID(read.bind_int64(2, through));
  KOVRA_TRY_VOID(read.bind_int64(3, limit));
  std::vector<std::int64_t> queued;
  for (;;) {
    KOVRA_TRY(const bool row, read.step());
    if (!row) return queued;
    queued.push_back(read.column_int64(0));
  }
}

Result<void> dequeue(sqlite::Database& db, std::string_view scope, std::int64_t sequence) {
  return run_pair(db, "DELETE FROM history_pending WHERE scope=?1 AND sequence=?2", scope, sequence);
}

// Advances the cursor over the new entries, as many as the step's bounds take: at most
// `limits.entries`, and while their payloads together stay within `limits.bytes` (the first one
// whatever its size). Returns the new cursor.
Result<std::int64_t> index_new(sqlite::Database& db, IndexLayout layout, std::string_view scope, std::int64_t through,
                               Step& step) {
  KOVRA_TRY(auto read, db.prepare_pooled(detail::layout_sql(kNewEntries, layout)));
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  KOVRA_TRY_VOID(read.bind_int64(2, through));
  KOVRA_TRY_VOID(read.bind_int64(3, step.limits.entries));
  std::int64_t bytes = 0;
  for (bool first = true; step.budget > 0; first = false) {
    KOVRA_TRY(const bool row, read.step());
    if (!row) break;
    const std::string_view payload = read.column_text(2);
    bytes += static_cast<std::int64_t>(payload.size());
    if (!first && bytes > step.limits.bytes) break;
    KOVRA_TRY_VOID(step.live());
    const std::int64_t sequence = read.column_int64(0);
    KOVRA_TRY(const bool complete, index::index_entry(db, layout, scope, sequence, read.column_text(1), payload,
                                                      step.cancel, step.budget, step.batch));
    if (!complete) break;
    KOVRA_TRY_VOID(dequeue(db, scope, sequence));
    through = sequence;
  }
  return through;
}

Result<void> index_queued(sqlite::Database& db, IndexLayout layout, std::string_view scope, std::int64_t through,
                          Step& step) {
  if (step.budget == 0) return ok();
  KOVRA_TRY(const auto queued, queued_behind(db, scope, through, step.limits.queued));
  for (const std::int64_t sequence : queued) {
    if (step.budget == 0) break;
    KOVRA_TRY_VOID(step.live());
    KOVRA_TRY(const auto entry, index::journal_entry(layout, db, scope, sequence));
    if (!entry) {
      KOVRA_TRY_VOID(step.batch.write(db));
      KOVRA_TRY_VOID(run_pair(db, "DELETE FROM history_documents WHERE scope=?1 AND sequence=?2", scope, sequence));
      KOVRA_TRY_VOID(run_pair(db, "DELETE FROM history_progress WHERE scope=?1 AND sequence=?2", scope, sequence));
      KOVRA_TRY_VOID(dequeue(db, scope, sequence));
      continue;
    }
    KOVRA_TRY(const bool complete, index::index_entry(db, layout, scope, sequence, entry->run_id, entry->payload,
                                                      step.cancel, step.budget, step.batch));
    if (complete) KOVRA_TRY_VOID(dequeue(db, scope, sequence));
  }
  return ok();
}

}  // namespace

json::Object engine::status(std::int64_t indexed_through, std::int64_t journal_through,
                            const std::optional<std::string>& last_error, std::int64_t pending, std::int64_t gaps) {
  json::Object out;
  out["unavailable_sources"] = gaps;
  out["version"] = index::kSchemaVersion;
  out["mode"] = "lexical";
  out["semantic_available"] = false;
  if (last_error) {
    out["last_error"] = *last_error;
  } else {
    out["last_error"] = nullptr;
  }
  out["embedding_adapters"] = json::Array();
  out["indexed_through_sequence"] = indexed_through;
  out["journal_through_sequence"] = journal_through;
  out["pending_entries"] = pending;
  out["complete"] = pending == 0 && indexed_through >= journal_through;
  return out;
}

Result<json::Object> index::status(sqlite::Database& db, IndexLayout layout, std::string_view scope) {
  KOVRA_TRY(const auto indexed,
            scoped_int(db, "SELECT COALESCE((SELECT through_sequence FROM history_state WHERE scope=?1),0)", scope));
  KOVRA_TRY(
      const auto journal,
      scoped_int(db, detail::layout_sql("SELECT COALESCE(MAX(sequence),0) FROM {entries} WHERE {scope}=?1", layout),
                 scope));
  std::optional<std::string> last_error;
  {
    KOVRA_TRY(auto read, scoped(db, "SELECT last_error FROM history_state WHERE scope=?1", scope));
    KOVRA_TRY(const bool row, read.step());
    if (row && !read.column_is_null(0)) last_error = std::string(read.column_text(0));
  }
  KOVRA_TRY(const auto pending, scoped_int(db, "SELECT COUNT(*) FROM history_pending WHERE scope=?1", scope));
  KOVRA_TRY(const auto gaps, scoped_int(db, "SELECT COUNT(*) FROM history_gaps WHERE scope=?1", scope));
  return engine::status(indexed, journal, last_error, pending, gaps);
}

Result<json::Object> index::reconcile(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                                      const async::CancellationToken& cancel, const StepLimits& limits) {
  if (cancel.is_cancelled()) return Error::coded(engine::kCancelled);
  KOVRA_TRY(auto transaction, sqlite::Transaction::begin(db));
  {
    KOVRA_TRY(auto create, scoped(db, "INSERT OR IGNORE INTO history_state(scope) VALUES(?1)", scope));
    KOVRA_TRY_VOID(create.run());
  }
  KOVRA_TRY(const auto through, scoped_int(db, "SELECT through_sequence FROM history_state WHERE scope=?1", scope));
  Step step{cancel, limits, limits.documents, index::DocumentBatch(scope)};
  KOVRA_TRY(const auto moved, index_new(db, layout, scope, through, step));
  KOVRA_TRY_VOID(run_pair(db, "UPDATE history_state SET through_sequence=?2 WHERE scope=?1", scope, moved));
  KOVRA_TRY_VOID(index_queued(db, layout, scope, moved, step));
  KOVRA_TRY_VOID(step.live());
  KOVRA_TRY_VOID(step.batch.write(db));
  // A cancellation while the documents went in still takes the whole step back.
  KOVRA_TRY_VOID(step.live());
  KOVRA_TRY_VOID(transaction.commit());
  return status(db, layout, scope);
}

}  // namespace kovra::agent_history

// Bounded pages of a conversation's transcript, its newest summary, and process records.

#include <boost/json.hpp>

#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/store.hpp"
#include "statements.hpp"

namespace kovra::runtime::store {

// Reads a transcript forward in bounded pages, finds the newest summary of a conversation and
// keeps the process records. A caller moves on by passing the last sequence it received as the
// next `after`; an empty page means nothing follows. None of these functions locks the store, so
// the caller must already hold it.
Result<std::vector<TranscriptEntry>> transcript_page(Store& store, std::string_view conversation_id,
                                                     std::int64_t after) {
  // The cast makes length count bytes, not characters, and the running sum makes the page an
  // unbroken prefix of at most 256 rows. Payloads of 1500000, 500000 and 200000 bytes sum to
  // 1500000, 2000000 and 2200000, so the third passes 2097152 and waits for the next page. Without
  // n=1 a first row above the limit would give an empty page, and paging would stop there.
  KOVRA_TRY(auto stmt,
            detail::bound(store.connection(),
                          "WITH raw AS MATERIALIZED (SELECT sequence, run_id, kind, payload FROM transcript WHERE "
                          "conversation_id=?1 AND sequence>?2 ORDER BY sequence LIMIT 256), page AS (SELECT *, "
                          "SUM(length(CAST(payload AS BLOB))) OVER (ORDER BY sequence) AS bytes, ROW_NUMBER() OVER "
                          "(ORDER BY sequence) AS n FROM raw) SELECT sequence, run_id, payload, kind FROM page WHERE "
                          "bytes<=2097152 OR n=1 ORDER BY sequence",
                          {conversation_id, after}));
  struct Row {
    std::int64_t sequence;
    std::string run_id, payload, kind;
  };
  std::vector<Row> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // The column text belongs to the statement and is valid only until the next step, so it is
    // copied here.
    rows.push_back({stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(stmt.column_text(2)),
                    std::string(stmt.column_text(3))});
  }
  std::vector<TranscriptEntry> page;
  for (auto& r : rows) {
    // One payload that cannot be read as a message fails the whole page instead of leaving a
    // silent gap.
    KOVRA_TRY(auto message, agent_types::context::Message::from_json(r.payload));
    page.push_back({r.sequence, std::move(r.run_id), std::move(r.kind), std::move(message)});
  }
  return page;
}

Result<std::optional<std::pair<std::int64_t, std::string>>> latest_summary_row(Store& store,
                                                                                std::string_view conversation_id) {
  // Insertion order decides which summary is newest, not the size of its boundary.
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT boundary, payload FROM summaries WHERE conversation_id=?1 ORDER BY "
                                     "rowid DESC LIMIT 1",
                                     {conversation_id}));
  KOVRA_TRY(const bool row, stmt.step());
  using Summary = std::pair<std::int64_t, std::string>;
  if (!row) return std::optional<Summary>();
  return std::optional<Summary>(Summary{stmt.column_int64(0), std::string(stmt.column_text(1))});
}

Result<void> upsert_process_record(Store& store, std::string_view id, std::string_view run_id, std::string_view unit,
                                   std::string_view status, const json::Value& payload) {
  const std::string text = json::to_string(payload);
  const std::string now = now_rfc3339();
  // For an id already present only status and payload change; the run, the unit and the time stay
  // as first inserted.
  return detail::exec(store.connection(),
                      "INSERT INTO process_records VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                      "status=excluded.status, payload=excluded.payload",
                      {id, run_id, unit, status, std::string_view(text), std::string_view(now)});
}

Result<json::Array> live_process_payloads(Store& store) {
  KOVRA_TRY(auto stmt, store.connection().prepare(
                           "SELECT payload FROM process_records WHERE status IN ('running','cleanup_unconfirmed')"));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    auto value = json::parse(stmt.column_text(0));
    // An unreadable payload becomes null, so the array still has one element for each live row.
    out.push_back(value ? std::move(*value) : json::Value());
  }
}

}  // namespace kovra::runtime::store

// Bounded pages of a conversation's transcript and its newest summary.

#include <boost/json.hpp>

#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// An image observation written right after a tool result of its run belongs to that result: older
// rows did not say so themselves.
Result<void> link_observation(sqlite::Database& db, std::string_view conversation_id, TranscriptEntry& entry) {
  if (entry.kind != "observation" || entry.message.observation_for) return ok();
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT run_id,kind,payload FROM transcript WHERE conversation_id=?1 AND "
                                     "sequence<?2 ORDER BY sequence DESC LIMIT 1",
                                     conversation_id, entry.sequence));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row || stmt.column_text(0) != entry.run_id || stmt.column_text(1) != "tool_result") return ok();
  KOVRA_TRY(const auto previous, agent_types::context::Message::from_json(stmt.column_text(2)));
  for (const auto& part : previous.parts) {
    if (const auto* result = part.get<agent_types::context::Part::Result>()) {
      entry.message.observation_for = result->id;
      return ok();
    }
  }
  return ok();
}

}  // namespace

Result<std::vector<TranscriptEntry>> transcript_page(Store::Locked& store, std::string_view conversation_id,
                                                     std::int64_t after) {
  // The page's end is found over the rows' sizes alone, so the payloads are not carried through
  // the window's tables: only the page's rows are copied out.
  KOVRA_TRY(auto stmt,
            detail::bound(store.connection(),
                          "WITH raw AS MATERIALIZED (SELECT sequence, length(CAST(payload AS BLOB)) AS size FROM "
                          "transcript WHERE conversation_id=?1 AND sequence>?2 ORDER BY sequence LIMIT 256), page AS "
                          "(SELECT sequence, SUM(size) OVER (ORDER BY sequence) AS bytes, ROW_NUMBER() OVER (ORDER "
                          "BY sequence) AS n FROM raw) SELECT t.sequence, t.run_id, t.payload, t.kind FROM page JOIN "
                          "transcript t ON t.sequence=page.sequence WHERE bytes<=2097152 OR n=1 ORDER BY "
                          "page.sequence",
                          conversation_id, after));
  struct Row {
    std::int64_t sequence;
    std::string run_id, payload, kind;
  };
  std::vector<Row> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    rows.push_back({stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(stmt.column_text(2)),
                    std::string(stmt.column_text(3))});
  }
  std::vector<TranscriptEntry> page;
  for (auto& r : rows) {
    KOVRA_TRY(auto message, agent_types::context::Message::from_json(r.payload));
    page.push_back({r.sequence, std::move(r.run_id), std::move(r.kind), std::move(message)});
    KOVRA_TRY_VOID(link_observation(store.connection(), conversation_id, page.back()));
  }
  return page;
}

Result<std::optional<std::pair<std::int64_t, std::string>>> latest_summary_row(Store::Locked& store,
                                                                                std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(store.connection(),
                                     "SELECT boundary, payload FROM summaries WHERE conversation_id=?1 ORDER BY "
                                     "rowid DESC LIMIT 1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  using Summary = std::pair<std::int64_t, std::string>;
  if (!row) return std::optional<Summary>();
  return std::optional<Summary>(Summary{stmt.column_int64(0), std::string(stmt.column_text(1))});
}

}  // namespace kovra::runtime::store

// Bounded pages of a conversation's transcript and its newest summary.

#include <algorithm>

#include <boost/json.hpp>

#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/transcript.hpp"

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

// The rows a history page leaves out: the evidence notes of runs other than ?3.
const std::string& others_evidence_left_out() {
  static const std::string condition = " AND sequence NOT IN (SELECT sequence FROM transcript INDEXED BY " +
                                       std::string(kEvidenceIndex) +
                                       " WHERE conversation_id=?1 AND sequence>?2 AND run_id<>?3 AND " +
                                       run_evidence_condition() + ")";
  return condition;
}

constexpr std::string_view kAllRowsSql =
    "SELECT sequence, run_id, payload, kind FROM transcript WHERE conversation_id=?1 AND sequence>?2 ORDER BY "
    "sequence LIMIT 256";

// A history page: every row but the evidence notes of runs other than ?3, merged in sequence order
// from the small rows' covering index and the large rows' index; the notes left out are found by
// their own index, never read.
const std::string& history_rows_sql() {
  static const std::string sql = [] {
    const auto rows = [](std::string_view index) {
      return "SELECT sequence, run_id, payload, kind FROM transcript INDEXED BY " + std::string(index) +
             " WHERE conversation_id=?1 AND sequence>?2 AND ";
    };
    const std::string& left_out = others_evidence_left_out();
    return rows(kSmallRowsIndex) + std::string(kSmallPayload) + left_out + " UNION ALL " + rows(kLargeRowsIndex) +
           std::string(kLargePayload) + left_out + " ORDER BY sequence LIMIT 256";
  }();
  return sql;
}

// Read in one pass, in sequence order, until the rows' payloads pass 2 MiB: what follows the cut
// is never read, and a row left out is not read at all.
Result<std::vector<TranscriptEntry>> page_rows(Store::Locked& store, std::string_view conversation_id,
                                               std::int64_t after, std::optional<std::string_view> run_id) {
  constexpr std::size_t kPageBytes = 2097152;
  const std::string_view sql = run_id ? std::string_view(history_rows_sql()) : kAllRowsSql;
  KOVRA_TRY(auto stmt, store.connection().prepare_pooled(sql));
  KOVRA_TRY_VOID(stmt.bind_text(1, conversation_id));
  KOVRA_TRY_VOID(stmt.bind_int64(2, after));
  if (run_id) KOVRA_TRY_VOID(stmt.bind_text(3, *run_id));
  struct Row {
    std::int64_t sequence;
    std::string run_id, payload, kind;
  };
  std::vector<Row> rows;
  std::size_t bytes = 0;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    const std::string_view payload = stmt.column_text(2);
    bytes += payload.size();
    if (!rows.empty() && bytes > kPageBytes) break;
    rows.push_back({stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(payload),
                    std::string(stmt.column_text(3))});
  }
  stmt.reset();
  std::vector<TranscriptEntry> page;
  for (auto& r : rows) {
    KOVRA_TRY(auto message, agent_types::context::Message::from_json(r.payload));
    page.push_back({r.sequence, std::move(r.run_id), std::move(r.kind), std::move(message)});
    KOVRA_TRY_VOID(link_observation(store.connection(), conversation_id, page.back()));
  }
  return page;
}

}  // namespace

Result<std::vector<TranscriptEntry>> transcript_page(Store::Locked& store, std::string_view conversation_id,
                                                     std::int64_t after) {
  return page_rows(store, conversation_id, after, std::nullopt);
}

Result<HistoryPage> history_page(Store::Locked& store, std::string_view conversation_id, std::int64_t after,
                                 std::string_view run_id) {
  HistoryPage out;
  KOVRA_TRY(out.entries, page_rows(store, conversation_id, after, run_id));
  out.through = out.entries.empty() ? after : out.entries.back().sequence;
  auto& db = store.connection();
  static const std::string more = "SELECT EXISTS(SELECT 1 FROM transcript INDEXED BY " +
                                  std::string(kConversationRowsIndex) + " WHERE conversation_id=?1 AND sequence>?2" +
                                  others_evidence_left_out() + ")";
  KOVRA_TRY(auto next, db.prepare_pooled(more));
  KOVRA_TRY_VOID(detail::bind_all(next, conversation_id, out.through, run_id));
  KOVRA_TRY(const bool row, next.step());
  out.more = row && next.column_int64(0) != 0;
  next.reset();
  if (out.more) return out;
  // Only left-out rows follow, if any: the page reaches the transcript's end.
  KOVRA_TRY(auto last, detail::bound(db, "SELECT COALESCE(MAX(sequence),0) FROM transcript WHERE conversation_id=?1",
                                     conversation_id));
  KOVRA_TRY(const bool found, last.step());
  if (found) out.through = std::max(out.through, last.column_int64(0));
  return out;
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

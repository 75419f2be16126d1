// Indexing of one journal entry: the stored outputs and history calls it depends on, the resume
// point of a partly indexed entry, its gaps, and as many documents as the step's budget allows.
// The entry's payload is parsed once for all of them.

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "index_entry.hpp"
#include "kovra/agent_history/documents.hpp"
#include "kovra/agent_history/journal_sources.hpp"
#include "layout_sql.hpp"

namespace kovra::agent_history::index {
namespace {

constexpr std::string_view kInvocationTool =
    "SELECT {tool_name} FROM {invocations} WHERE {scope}=?1 AND run_id=?2 AND call_id=?3 AND result_sequence=?4 "
    "ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kEarlierCallName =
    "SELECT json_extract(p.value,'$.name') FROM {entries} j,json_each(j.payload,'$.parts') p WHERE j.{scope}=?1 AND "
    "j.run_id=?2 AND j.sequence<?4 AND json_extract(p.value,'$.kind')='call' AND json_extract(p.value,'$.id')=?3 "
    "ORDER BY j.sequence DESC,CAST(p.key AS INTEGER) DESC LIMIT 1";

struct EntryKey {
  std::string_view scope;
  std::int64_t sequence;
  std::string_view run_id;
};

Result<sqlite::Statement> keyed(sqlite::Database& db, std::string_view sql, const EntryKey& key) {
  KOVRA_TRY(auto stmt, db.prepare_pooled(sql));
  KOVRA_TRY_VOID(stmt.bind_text(1, key.scope));
  KOVRA_TRY_VOID(stmt.bind_int64(2, key.sequence));
  return stmt;
}

Result<void> run_keyed(sqlite::Database& db, std::string_view sql, const EntryKey& key) {
  KOVRA_TRY(auto stmt, keyed(db, sql, key));
  return stmt.run();
}

Result<engine::OutputTexts> output_texts(sqlite::Database& db, IndexLayout layout, const EntryKey& key,
                                         const engine::Entry& entry) {
  engine::OutputTexts outputs;
  for (const auto& ref : engine::referenced_outputs(entry)) {
    if (outputs.count(ref) != 0) continue;
    KOVRA_TRY(auto text, stored_output(layout, db, key.scope, ref));
    outputs.emplace(ref, std::move(text));
  }
  return outputs;
}

// The tool name the call was recorded with; none when neither the invocations nor an earlier call
// part of the same run know the call.
Result<std::optional<std::string>> call_tool(sqlite::Database& db, IndexLayout layout, const EntryKey& key,
                                             std::string_view call_id) {
  for (auto sql : {kInvocationTool, kEarlierCallName}) {
    KOVRA_TRY(auto stmt, db.prepare_pooled(detail::layout_sql(sql, layout)));
    KOVRA_TRY_VOID(stmt.bind_text(1, key.scope));
    KOVRA_TRY_VOID(stmt.bind_text(2, key.run_id));
    KOVRA_TRY_VOID(stmt.bind_text(3, call_id));
    KOVRA_TRY_VOID(stmt.bind_int64(4, key.sequence));
    KOVRA_TRY(const bool row, stmt.step());
    if (row) {
      if (stmt.column_is_null(0)) return std::optional<std::string>(std::string());
      return std::optional<std::string>(std::string(stmt.column_text(0)));
    }
  }
  return std::optional<std::string>();
}

Result<std::set<std::string>> history_calls(sqlite::Database& db, IndexLayout layout, const EntryKey& key,
                                            const engine::Entry& entry) {
  std::set<std::string> calls;
  for (const auto& id : engine::result_calls(entry)) {
    KOVRA_TRY(const auto tool, call_tool(db, layout, key, id));
    if (tool && (*tool == "conversation_search" || *tool == "conversation_read")) calls.insert(id);
  }
  return calls;
}

// One output referenced twice by the same entry yields the same documents twice; only the first
// of each key can be stored.
std::vector<engine::Document> distinct(std::vector<engine::Document> documents) {
  std::set<std::tuple<std::string, std::string, std::uint64_t, std::string>> seen;
  std::vector<engine::Document> out;
  out.reserve(documents.size());
  for (auto& d : documents) {
    if (seen.emplace(d.source, d.pointer, d.start, d.output_ref.value_or("")).second) out.push_back(std::move(d));
  }
  return out;
}

Result<bool> has_documents(sqlite::Database& db, const EntryKey& key) {
  KOVRA_TRY(auto read,
            keyed(db, "SELECT EXISTS(SELECT 1 FROM history_documents WHERE scope=?1 AND sequence=?2)", key));
  KOVRA_TRY(const bool row, read.step());
  return row && read.column_int64(0) != 0;
}

// Where writing resumes: the documents of an earlier step stay only when they were prepared from
// the same material. An entry seen for the first time has none to delete, and is spared the
// delete's statement (which would write out the full-text terms held so far).
Result<std::size_t> resume_point(sqlite::Database& db, const EntryKey& key, std::string_view source_hash,
                                 DocumentBatch& batch) {
  {
    KOVRA_TRY(auto read,
              keyed(db, "SELECT source_hash,next_document FROM history_progress WHERE scope=?1 AND sequence=?2", key));
    KOVRA_TRY(const bool row, read.step());
    if (row && read.column_text(0) == source_hash) {
      return static_cast<std::size_t>(read.column_int64(1));
    }
  }
  KOVRA_TRY(const bool stored, has_documents(db, key));
  if (!stored && !batch.holds(key.sequence)) return std::size_t{0};
  KOVRA_TRY_VOID(batch.write(db));
  KOVRA_TRY_VOID(run_keyed(db, "DELETE FROM history_documents WHERE scope=?1 AND sequence=?2", key));
  return std::size_t{0};
}

Result<void> record_gaps(sqlite::Database& db, const EntryKey& key, const std::vector<std::string>& missing) {
  KOVRA_TRY_VOID(run_keyed(db, "DELETE FROM history_gaps WHERE scope=?1 AND sequence=?2", key));
  for (const auto& ref : missing) {
    KOVRA_TRY(auto insert, keyed(db, "INSERT INTO history_gaps VALUES(?1,?2,?3)", key));
    KOVRA_TRY_VOID(insert.bind_text(3, ref));
    KOVRA_TRY_VOID(insert.run());
  }
  return ok();
}

Result<void> record_progress(sqlite::Database& db, const EntryKey& key, std::string_view source_hash,
                             std::size_t next) {
  KOVRA_TRY(auto upsert, keyed(db,
                               "INSERT INTO history_progress VALUES(?1,?2,?3,?4) ON CONFLICT(scope,sequence) DO "
                               "UPDATE SET source_hash=excluded.source_hash,next_document=excluded.next_document",
                               key));
  KOVRA_TRY_VOID(upsert.bind_text(3, source_hash));
  KOVRA_TRY_VOID(upsert.bind_int64(4, static_cast<std::int64_t>(next)));
  return upsert.run();
}

}  // namespace

Result<bool> index_entry(sqlite::Database& db, IndexLayout layout, std::string_view scope, std::int64_t sequence,
                         std::string_view run_id, std::string_view payload, const async::CancellationToken& cancel,
                         std::size_t& budget, DocumentBatch& batch) {
  const EntryKey key{scope, sequence, run_id};
  // An evidence note is known without parsing its tens of kilobytes: it has no documents, and what
  // an earlier version may have written of it is removed below as for any entry.
  engine::PreparedEntry prepared;
  if (!engine::written_evidence(payload)) {
    KOVRA_TRY(const auto entry, engine::read_entry(payload));
    KOVRA_TRY(const auto outputs, output_texts(db, layout, key, entry));
    KOVRA_TRY(const auto calls, history_calls(db, layout, key, entry));
    KOVRA_TRY(prepared, engine::prepare_entry(entry, outputs, calls, cancel));
  }
  auto documents = distinct(std::move(prepared.documents));
  KOVRA_TRY(const std::size_t from, resume_point(db, key, prepared.source_hash, batch));
  KOVRA_TRY_VOID(record_gaps(db, key, prepared.missing_outputs));

  std::size_t written = 0;
  for (std::size_t i = from; i < documents.size(); ++i) {
    if (cancel.is_cancelled()) return Error::coded(engine::kCancelled);
    if (written >= budget) {
      KOVRA_TRY_VOID(record_progress(db, key, prepared.source_hash, from + written));
      budget = 0;
      return false;
    }
    batch.add(sequence, run_id, std::move(documents[i]));
    ++written;
  }
  budget -= std::min(budget, written);
  KOVRA_TRY_VOID(run_keyed(db, "DELETE FROM history_progress WHERE scope=?1 AND sequence=?2", key));
  return true;
}

}  // namespace kovra::agent_history::index

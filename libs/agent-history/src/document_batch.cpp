// One multi-row insert for the held documents; its text is made for their number, which a step's
// document budget bounds (a larger batch goes in statements of kMostRows, well inside SQLite's
// limit on parameters).

#include "document_batch.hpp"

#include <algorithm>

namespace kovra::agent_history::index {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO history_documents(scope,sequence,run_id,source,pointer,start,text,source_hash,output_ref) VALUES";

// Parameters without numbers: SQLite looks each numbered one up among those before it.
std::string insert_sql(std::size_t rows) {
  std::string sql(kInsert);
  for (std::size_t r = 0; r < rows; ++r) sql += r == 0 ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
  return sql;
}

}  // namespace

void DocumentBatch::add(std::int64_t sequence, std::string_view run_id, engine::Document document) {
  held_.push_back(Held{sequence, std::string(run_id), std::move(document)});
}

bool DocumentBatch::holds(std::int64_t sequence) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.sequence == sequence; });
}

Result<void> DocumentBatch::write(sqlite::Database& db) {
  for (std::size_t from = 0; from < held_.size(); from += kMostRows) {
    KOVRA_TRY_VOID(insert(db, from, std::min(held_.size(), from + kMostRows)));
  }
  held_.clear();
  return ok();
}

Result<void> DocumentBatch::insert(sqlite::Database& db, std::size_t from, std::size_t to) {
  KOVRA_TRY(auto insert, db.prepare_pooled(insert_sql(to - from)));
  int at = 0;
  for (std::size_t i = from; i < to; ++i) {
    const auto& h = held_[i];
    const auto& d = h.document;
    KOVRA_TRY_VOID(insert.bind_text(++at, scope_));
    KOVRA_TRY_VOID(insert.bind_int64(++at, h.sequence));
    KOVRA_TRY_VOID(insert.bind_text(++at, h.run_id));
    KOVRA_TRY_VOID(insert.bind_text(++at, d.source));
    KOVRA_TRY_VOID(insert.bind_text(++at, d.pointer));
    KOVRA_TRY_VOID(insert.bind_int64(++at, static_cast<std::int64_t>(d.start)));
    KOVRA_TRY_VOID(insert.bind_text(++at, d.text));
    KOVRA_TRY_VOID(insert.bind_text(++at, d.source_hash));
    KOVRA_TRY_VOID(d.output_ref ? insert.bind_text(++at, *d.output_ref) : insert.bind_null(++at));
  }
  return insert.run();
}

}  // namespace kovra::agent_history::index

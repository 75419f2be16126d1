// Run states and the run annotation of history replies.

#include "kovra/agent_history/lifecycle.hpp"

#include <optional>

#include "layout_sql.hpp"

namespace kovra::agent_history::lifecycle {
namespace {

// Adds `run_id` and `run_status` to a history reply, in place. `annotate` treats the reply itself
// as an item, then the items of its "entries" and "neighbors" lists; each item's `sequence` leads
// to its journal entry, that to the run, and the run to its status. An item whose `sequence` is
// missing or not a signed integer is left as it is.
std::optional<std::int64_t> sequence_of(const json::Object& item) {
  const auto* sequence = item.if_contains("sequence");
  if (sequence == nullptr) return std::nullopt;
  if (sequence->is_int64()) return sequence->get_int64();
  return std::nullopt;
}

Result<std::optional<std::string>> entry_run(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                                             std::int64_t sequence) {
  KOVRA_TRY(auto read,
            db.prepare(detail::layout_sql("SELECT run_id FROM {entries} WHERE {scope}=?1 AND sequence=?2", layout)));
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  KOVRA_TRY_VOID(read.bind_int64(2, sequence));
  KOVRA_TRY(const bool row, read.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(read.column_text(0)));
}

// Leaves the item unchanged when it is no object or the scope has no entry of that sequence. When
// the entry exists but its run has no row, `run_id` is still set and the status is
// `kUnknownStatus`.
Result<void> annotate_item(sqlite::Database& db, IndexLayout layout, std::string_view scope, json::Value& value) {
  auto* item = value.if_object();
  if (item == nullptr) return ok();
  const auto sequence = sequence_of(*item);
  if (!sequence) return ok();
  KOVRA_TRY(const auto run, entry_run(db, layout, scope, *sequence));
  if (!run) return ok();
  const std::string ids[] = {*run};
  KOVRA_TRY(const auto states, run_states(db, layout, scope, ids));
  const auto found = states.find(*run);
  (*item)["run_id"] = *run;
  (*item)["run_status"] = found != states.end() ? std::string_view(found->second) : kUnknownStatus;
  return ok();
}

Result<void> annotate_list(sqlite::Database& db, IndexLayout layout, std::string_view scope, json::Value& reply,
                           std::string_view member) {
  auto* object = reply.if_object();
  auto* list = object != nullptr ? object->if_contains(member) : nullptr;
  // A reply without this list is normal, not an error.
  if (list == nullptr || !list->is_array()) return ok();
  for (auto& item : list->get_array()) KOVRA_TRY_VOID(annotate_item(db, layout, scope, item));
  return ok();
}

}  // namespace

// Runs not found in the scope are simply absent from the map, so callers must handle a missing id.
Result<std::map<std::string, std::string>> run_states(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                                                      std::span<const std::string> run_ids) {
  std::map<std::string, std::string> states;
  if (run_ids.empty()) return states;
  // One statement for the whole list: a history page asks for hundreds of runs at a time.
  json::Array ids;
  ids.reserve(run_ids.size());
  for (const auto& id : run_ids) ids.emplace_back(id);
  KOVRA_TRY(auto read, db.prepare_pooled(detail::layout_sql(
                           "SELECT id, status FROM {runs} WHERE {scope}=?1 AND id IN (SELECT value FROM json_each(?2))",
                           layout)));
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  // The ids travel as one JSON array, such as ["a","b"], which `json_each` turns into rows. The
  // statement text thus stays the same for any number of ids.
  KOVRA_TRY_VOID(read.bind_text(2, json::to_string(json::Value(std::move(ids)))));
  for (;;) {
    KOVRA_TRY(const bool row, read.step());
    if (!row) break;
    states.emplace(std::string(read.column_text(0)), std::string(read.column_text(1)));
  }
  return states;
}

// A failed read ends the work at once, and items annotated before it keep their new members.
Result<void> annotate(sqlite::Database& db, IndexLayout layout, std::string_view scope, json::Value& reply) {
  KOVRA_TRY_VOID(annotate_item(db, layout, scope, reply));
  KOVRA_TRY_VOID(annotate_list(db, layout, scope, reply, "entries"));
  return annotate_list(db, layout, scope, reply, "neighbors");
}

}  // namespace kovra::agent_history::lifecycle

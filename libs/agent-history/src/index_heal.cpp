// The start's check of a current history index against the statements that make it.
//
// What each lost object left undone decides the refill. Without the documents' insert or delete
// trigger the word indexes lost rows or kept stale ones: both are built again from the documents.
// Without the journal's insert trigger new entries still lie past their scope's cursor, and only
// scopes without a state row are missing; without the output's insert trigger late outputs did
// not queue the entries that waited for them. Any other loss (the documents, the queue, the
// gaps, the cursors, or a trigger that drops what a changed entry or output made) leaves the
// index unable to tell what is stale: every entry is indexed anew, as an upgrade does.

#include "kovra/agent_history/index_heal.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "index_schema_text.hpp"
#include "layout_sql.hpp"

namespace kovra::agent_history::index {
namespace {

enum class Refill { none, full_text, queue_new, queue_outputs, reindex };

struct Object {
  std::string kind;  // as logged
  std::string name;
  std::string statement;  // as run, without its closing semicolon
  std::string stored;     // as SQLite keeps it in the schema
};

constexpr std::array<std::string_view, 5> kKinds = {"TABLE", "UNIQUE INDEX", "INDEX", "VIRTUAL TABLE", "TRIGGER"};
constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
// The tables FTS5 keeps a full-text table's index in; a word index without one of them fails.
constexpr std::array<std::string_view, 4> kShadows = {"_data", "_idx", "_docsize", "_config"};

// Every CREATE statement of the index's schema text with its object. A trigger's statement ends
// with its END; every other one at its first semicolon.
std::vector<Object> objects(IndexLayout layout) {
  const std::string text = schema_text(layout);
  std::vector<Object> out;
  for (std::size_t at = text.find("CREATE "); at != std::string::npos; at = text.find("CREATE ", at)) {
    const std::string_view rest = std::string_view(text).substr(at + 7);
    const auto kind = std::find_if(kKinds.begin(), kKinds.end(), [&](std::string_view k) {
      return rest.starts_with(k) && rest.substr(k.size() + 1).starts_with(kIfNotExists);
    });
    if (kind == kKinds.end()) {
      at += 7;
      continue;
    }
    const std::size_t name_at = at + 7 + kind->size() + 1 + kIfNotExists.size();
    const std::size_t name_end = text.find_first_of(" (", name_at);
    const bool trigger = *kind == "TRIGGER";
    const std::size_t close = trigger ? text.find("END;", name_at) + 3 : text.find(';', name_at);
    Object object;
    object.kind = *kind == "UNIQUE INDEX" ? "INDEX" : std::string(*kind);
    object.name = text.substr(name_at, name_end - name_at);
    object.statement = text.substr(at, close - at);
    object.stored = "CREATE " + std::string(*kind) + " " + text.substr(name_at, close - name_at);
    out.push_back(std::move(object));
    at = close;
  }
  return out;
}

// The stored text of each object of the index, the full-text tables' own among them, by name.
Result<std::map<std::string, std::string, std::less<>>> stored_schema(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, db.prepare("SELECT name, sql FROM sqlite_master WHERE name LIKE 'history\\_%' ESCAPE '\\' "
                                  "OR name LIKE 'retrieval\\_%' ESCAPE '\\'"));
  std::map<std::string, std::string, std::less<>> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.emplace(std::string(stmt.column_text(0)), stmt.column_is_null(1) ? "" : std::string(stmt.column_text(1)));
  }
}

Refill refill_of(const Object& object) {
  const std::string_view name = object.name;
  if (name == "history_documents_insert" || name == "history_documents_delete") return Refill::full_text;
  if (object.kind == "VIRTUAL TABLE") return Refill::full_text;
  if (name == "retrieval_source_insert") return Refill::queue_new;
  if (name == "retrieval_output_insert") return Refill::queue_outputs;
  if (object.kind == "TRIGGER") return Refill::reindex;
  for (const std::string_view table : {"history_documents", "history_state", "history_pending", "history_gaps"}) {
    if (name == table) return Refill::reindex;
  }
  return Refill::none;
}

// Whether the object is missing ("missing"), stored otherwise ("changed"), or as made (empty). A
// plain table stored otherwise is left as it is: dropping it would drop its rows.
std::string_view state_of(const Object& object, const std::map<std::string, std::string, std::less<>>& stored) {
  const auto found = stored.find(object.name);
  if (found == stored.end()) return "missing";
  if (object.kind == "TABLE") return {};
  if (object.kind == "VIRTUAL TABLE") {
    for (const std::string_view shadow : kShadows) {
      if (!stored.contains(object.name + std::string(shadow))) return "changed";
    }
  }
  return found->second == object.stored ? std::string_view() : std::string_view("changed");
}

// A full-text table that lost one of its own tables cannot even be dropped: SQLite fails to
// connect it. The missing ones are made again as a fresh full-text table has them (copied from a
// scratch one, so that they hold what this SQLite writes), which lets the drop go through.
Result<void> restore_shadows(sqlite::Database& db, const std::string& name,
                             const std::map<std::string, std::string, std::less<>>& stored) {
  constexpr std::string_view kProbe = "kovra_fts_probe";
  KOVRA_TRY_VOID(db.exec("CREATE VIRTUAL TABLE temp." + std::string(kProbe) + " USING fts5(text)"));
  Result<void> restored = ok();
  for (const std::string_view shadow : kShadows) {
    const std::string table = name + std::string(shadow);
    if (stored.contains(table) || !restored) continue;
    const std::string probe = std::string(kProbe) + std::string(shadow);
    auto sql = db.query_text("SELECT sql FROM sqlite_temp_master WHERE name='" + probe + "'");
    if (!sql || !*sql) {
      restored = sql ? Error::coded(sqlite::kErrorCode, "no table " + probe) : Result<void>(sql.error());
      continue;
    }
    std::string create = **sql;
    create.replace(create.find(probe), probe.size(), table);
    restored = db.exec(create);
    if (restored) restored = db.exec("INSERT INTO main.'" + table + "' SELECT * FROM temp.'" + probe + "'");
  }
  auto dropped = db.exec("DROP TABLE temp." + std::string(kProbe));
  if (!restored) return restored;
  return dropped;
}

Result<void> make(sqlite::Database& db, const Object& object, std::string_view state,
                  const std::map<std::string, std::string, std::less<>>& stored) {
  if (object.name == "history_documents_key") {
    // Without its unique index the documents may hold one chunk twice: the first one stays.
    KOVRA_TRY_VOID(
        db.exec("DELETE FROM history_documents WHERE id NOT IN (SELECT MIN(id) FROM history_documents "
                "GROUP BY scope,sequence,source,pointer,start,COALESCE(output_ref,''))"));
  }
  if (state == "changed" && object.kind == "VIRTUAL TABLE") KOVRA_TRY_VOID(restore_shadows(db, object.name, stored));
  if (state == "changed") {
    const std::string kind = object.kind == "VIRTUAL TABLE" ? std::string("TABLE") : object.kind;
    KOVRA_TRY_VOID(db.exec("DROP " + kind + " IF EXISTS " + object.name));
  }
  return db.exec(object.statement);
}

constexpr std::string_view kBackfill =
    "INSERT OR IGNORE INTO history_state(scope) SELECT DISTINCT {scope} FROM {entries};";
constexpr std::string_view kReindex =
    "DELETE FROM history_documents; DELETE FROM history_progress; DELETE FROM history_gaps; "
    "DELETE FROM history_pending; UPDATE history_state SET through_sequence=0;";
constexpr std::string_view kQueueOutputs =
    "INSERT OR IGNORE INTO history_pending SELECT g.scope,g.sequence FROM history_gaps g WHERE EXISTS(SELECT 1 FROM "
    "{outputs} o WHERE o.{scope}=g.scope AND o.id=g.output_ref);";
constexpr std::string_view kFullTextRebuild =
    "INSERT INTO history_terms(history_terms) VALUES('rebuild'); "
    "INSERT INTO history_trigrams(history_trigrams) VALUES('rebuild');";
// Hits a search cached while the index lacked rows would be served again for the same question.
constexpr std::string_view kDropCache =
    "DELETE FROM history_hits; DELETE FROM history_queries; UPDATE history_state SET epoch=epoch+1,last_error=NULL;";

void refill(sqlite::Database& db, IndexLayout layout, std::string_view name, std::string_view sql, Healed& healed) {
  if (auto done = db.exec(agent_history::detail::layout_sql(sql, layout)); !done) {
    healed.unmade.push_back(Unmade{"REFILL", std::string(name), done.error().message});
    return;
  }
  healed.refilled.emplace_back(name);
}

}  // namespace

Result<Healed> heal(sqlite::Database& db, IndexLayout layout) {
  KOVRA_TRY(const auto stored, stored_schema(db));
  Healed healed;
  std::array<bool, 5> due{};
  for (const Object& object : objects(layout)) {
    const std::string_view state = state_of(object, stored);
    if (state.empty()) continue;
    if (auto made = make(db, object, state, stored); !made) {
      healed.unmade.push_back({object.kind, object.name, made.error().message});
      continue;
    }
    healed.remade.push_back({object.kind, object.name, std::string(state)});
    due[static_cast<std::size_t>(refill_of(object))] = true;
  }
  const auto is_due = [&](Refill r) { return due[static_cast<std::size_t>(r)]; };
  const bool reindex = is_due(Refill::reindex);
  // The documents go before the word indexes are built from them.
  if (reindex) refill(db, layout, "reindex", kReindex, healed);
  if (reindex || is_due(Refill::queue_new) || is_due(Refill::queue_outputs)) {
    std::string queue(kBackfill);
    if (is_due(Refill::queue_outputs)) queue += kQueueOutputs;
    refill(db, layout, "queue", queue, healed);
  }
  if (reindex || is_due(Refill::full_text)) refill(db, layout, "full_text", kFullTextRebuild, healed);
  if (!healed.refilled.empty()) refill(db, layout, "search_cache", kDropCache, healed);
  return healed;
}

}  // namespace kovra::agent_history::index

// The schema objects the runtime's statements cannot do without, made again at every open where a
// folder lacks them, whatever its recorded steps say. A statement that names its index (INDEXED
// BY) fails to prepare once the index is gone, and the recall's tables go stale without their
// triggers; a folder that lost one (a repair, a later build that dropped it, a build installed
// over a later one that records steps this one does not know) would fail every turn for good.
// One read of the schema finds them; each one made again is named in the log.

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/invocation_rows.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/recall_rows.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "store/core/schema_remade.hpp"
#include "store/core/schema_steps.hpp"

namespace kovra::runtime::store::migrations {
namespace {

// Every index a statement of the runtime names.
constexpr std::array<std::string_view, 12> kNamedIndexes = {
    kConversationRowsIndex, kRequestRowsIndex,   kRequestLargeIndex, kSmallRowsIndex,
    kLargeRowsIndex,        kEvidenceIndex,      "process_records_live", "agent_links_interrupted",
    "agent_inbox_pending",  "agent_reports_pending", recall::kUnresolvedIndex, invocations::kUnresolvedCallsIndex};

// The recall's triggers; with them its two tables.
constexpr std::array<std::string_view, 2> kRecallTriggers = {"actions_recall_added", "actions_recall_gone"};

// The batches of the steps that make the named objects, the later ones last.
std::array<std::string_view, 8> batches() {
  return {ddl::base_schema(),      ddl::startup_indexes(), ddl::turn_read_indexes(), ddl::turn_read_covers(),
          ddl::history_size_covers(), ddl::turn_plans(),   ddl::recall_reads(),      ddl::open_calls()};
}

// The statement of a batch that makes `kind` ("INDEX", "TRIGGER") `name`, without its closing
// semicolon; empty when none does. A trigger's statement ends with its END.
std::string creating(std::string_view kind, std::string_view name) {
  const std::string head = "CREATE " + std::string(kind) + " IF NOT EXISTS " + std::string(name) + " ";
  std::string found;
  for (const std::string_view batch : batches()) {
    const auto at = batch.find(head);
    if (at == std::string_view::npos) continue;
    const std::string_view close = kind == "TRIGGER" ? "END;" : ";";
    const auto end = batch.find(close, at);
    if (end == std::string_view::npos) continue;
    found = std::string(batch.substr(at, end + close.size() - 1 - at));
  }
  return found;
}

// The text SQLite keeps of an object made by `statement`: from CREATE <kind> on, without the IF
// NOT EXISTS.
std::string stored_text(std::string_view kind, const std::string& statement) {
  const std::string made = "CREATE " + std::string(kind) + " ";
  return made + statement.substr(made.size() + std::string_view("IF NOT EXISTS ").size());
}

struct Schema {
  std::map<std::string, std::string, std::less<>> indexes, triggers;
  std::map<std::string, bool, std::less<>> tables;
};

Result<Schema> read_schema(sqlite::Database& db) {
  KOVRA_TRY(auto stmt,
            db.prepare("SELECT type, name, sql FROM sqlite_master WHERE type IN ('index','trigger','table')"));
  Schema out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    const std::string_view type = stmt.column_text(0);
    std::string name(stmt.column_text(1));
    std::string sql = stmt.column_is_null(2) ? std::string() : std::string(stmt.column_text(2));
    if (type == "index") out.indexes.emplace(std::move(name), std::move(sql));
    if (type == "trigger") out.triggers.emplace(std::move(name), std::move(sql));
    if (type == "table") out.tables.emplace(std::move(name), true);
  }
}

// Makes `statement`'s object again unless the schema holds it as written; answers whether it did.
Result<bool> remake(sqlite::Database& db, const std::map<std::string, std::string, std::less<>>& present,
                    std::string_view kind, std::string_view name) {
  const std::string statement = creating(kind, name);
  if (statement.empty()) return Error::coded(sqlite::kErrorCode, "no statement makes " + std::string(name));
  const auto found = present.find(name);
  if (found != present.end() && found->second == stored_text(kind, statement)) return false;
  if (found != present.end()) KOVRA_TRY_VOID(db.exec("DROP " + std::string(kind) + " " + std::string(name)));
  KOVRA_TRY_VOID(db.exec(statement));
  log_remade(kind, name, found == present.end() ? "missing" : "changed");
  return true;
}

bool remade(Result<bool> done, std::string_view kind, std::string_view name) {
  if (done) return *done;
  log_unmade(kind, name, done.error().message);
  return false;
}

bool remade(Result<void> done, std::string_view kind, std::string_view name) {
  if (done) return true;
  log_unmade(kind, name, done.error().message);
  return false;
}

}  // namespace

void log_remade(std::string_view kind, std::string_view name, std::string_view found) {
  logging::event(logging::Level::warn,
                 json::Object{{"event", "schema_object_remade"}, {"kind", kind}, {"name", name}, {"found", found}});
}

// An object that cannot be made again (a row its condition cannot read) is named in the log and
// left out: the open goes on, as it did before without it.
void log_unmade(std::string_view kind, std::string_view name, std::string_view error) {
  logging::event(logging::Level::error, json::Object{{"event", "schema_object_unmade"},
                                                     {"kind", kind},
                                                     {"name", name},
                                                     {"error", error}});
}

Result<void> remake_pinned_objects(sqlite::Database& db) {
  KOVRA_TRY(const Schema schema, read_schema(db));
  for (const std::string_view name : kNamedIndexes) remade(remake(db, schema.indexes, "INDEX", name), "INDEX", name);
  bool stale = false;
  // Both tables are made by one batch; each one it made is named.
  std::vector<std::string_view> missing;
  for (const std::string_view table : {recall::kConversationActions, recall::kFileHeads}) {
    if (!schema.tables.contains(table)) missing.push_back(table);
  }
  if (!missing.empty()) {
    stale = remade(db.exec(ddl::recall_reads()), "TABLE", missing.front());
    if (stale) {
      for (const std::string_view table : missing) log_remade("TABLE", table, "missing");
    }
  }
  for (const std::string_view trigger : kRecallTriggers) {
    stale = remade(remake(db, schema.triggers, "TRIGGER", trigger), "TRIGGER", trigger) || stale;
  }
  // Actions came while a trigger was missing: the tables are filled again from them.
  if (stale) remade(db.exec(ddl::recall_fill()), "TABLE", recall::kConversationActions);
  return ok();
}

}  // namespace kovra::runtime::store::migrations

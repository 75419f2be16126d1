#include "kovra/runtime/store/connection_state.hpp"

#include <sqlite3.h>

#include "kovra/base/json_record.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::store::Capabilities> : Record<runtime::store::Capabilities> {
  using T = runtime::store::Capabilities;
  static constexpr std::string_view name = "Capabilities";
  // A record the person's switches are read from is refused whole when it holds anything else.
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("browser", &T::browser), required("computer", &T::computer),
                           defaulted("web_search", &T::web_search));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::store {

Result<Capabilities> Capabilities::from_json(std::string_view text) { return json::read_text<Capabilities>(text); }

std::optional<Counter> count_change(int op, std::string_view database, std::string_view table) noexcept {
  if (database != "main") return std::nullopt;
  if (table == "runs" || table == "task_grants" || table == "run_recovery" || table == "run_stop_requests" ||
      table == "remote_run_sources") {
    return Counter::run_state;
  }
  if (table == "remote_receipts") return op == SQLITE_UPDATE ? std::nullopt : std::optional(Counter::run_state);
  if (table == "remote_run_scopes" || table == "remote_configuration") return Counter::remote;
  if (table == "skill_access_revocations") return Counter::skill_access;
  return std::nullopt;
}

bool changes_inputs(std::string_view database, std::string_view table) noexcept {
  return database == "main" && (table == "queued_inputs" || table == "run_stop_requests");
}

namespace {

// SQLite calls the hooks from its C frames: they never throw.
void on_update(void* arg, int op, const char* database, const char* table, sqlite3_int64) noexcept {
  const std::string_view in = database != nullptr ? database : "";
  const std::string_view name = table != nullptr ? table : "";
  auto& counters = *static_cast<ChangeCounters*>(arg);
  if (const auto which = count_change(op, in, name)) counters.advance(*which);
  if (changes_inputs(in, name)) counters.signal_inputs();
}

void on_rollback(void* arg) noexcept { static_cast<ChangeCounters*>(arg)->advance_all(); }

}  // namespace

Result<Capabilities> load_capabilities(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, db.prepare("SELECT value FROM metadata WHERE key='capabilities'"));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Capabilities{};
  return Capabilities::from_json(stmt.column_text(0));
}

Result<void> save_capabilities(sqlite::Database& db, std::string_view record, bool devices_changed) {
  KOVRA_TRY_VOID(sqlite::exec(db,
                              "INSERT INTO metadata(key,value) VALUES('capabilities',?1) "
                              "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                              record));
  if (devices_changed) {
    KOVRA_TRY_VOID(sqlite::exec(db, "DELETE FROM metadata WHERE key='device_tools_profile'"));
  }
  return ok();
}

Result<ConnectionState> connection_state(sqlite::Database& db) {
  ConnectionState state;
  KOVRA_TRY(state.capabilities, load_capabilities(db));
  state.counters = std::make_shared<ChangeCounters>();
  sqlite3_update_hook(db.handle(), on_update, state.counters.get());
  sqlite3_rollback_hook(db.handle(), on_rollback, state.counters.get());
  return state;
}

}  // namespace kovra::runtime::store

/*
 * Reads and writes the capabilities record in `metadata`, and turns SQLite's change hooks into
 * counter advances and wake-ups for waiting runs. connection_state loads the record, creates the
 * shared ChangeCounters and registers three hooks on the connection; count_change and input_change
 * then map the table of a reported change to what it signals. The hooks hold only a bare pointer
 * to the counters, so the returned state must outlive the last change made on the connection.
 */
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
  // `web_search` may be absent, so a record holding just `browser` and `computer` still reads;
  // without either of those two the read fails.
  static constexpr auto fields() {
    return std::make_tuple(required("browser", &T::browser), required("computer", &T::computer),
                           defaulted("web_search", &T::web_search));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::store {

Result<Capabilities> Capabilities::from_json(std::string_view text) { return json::read_text<Capabilities>(text); }

// Names are compared exactly and only the `main` schema counts, so a change to a temporary table
// that shares a name advances nothing.
std::optional<Counter> count_change(int op, std::string_view database, std::string_view table) noexcept {
  if (database != "main") return std::nullopt;
  if (table == "runs" || table == "task_grants" || table == "run_recovery" || table == "run_stop_requests" ||
      table == "remote_run_sources") {
    return Counter::run_state;
  }
  // Inserting or deleting a receipt advances run_state, but updating one does not: marking a
  // receipt 'applied', as delete_conversation does, moves no counter by itself.
  if (table == "remote_receipts") return op == SQLITE_UPDATE ? std::nullopt : std::optional(Counter::run_state);
  if (table == "remote_run_scopes" || table == "remote_configuration") return Counter::remote;
  if (table == "skill_access_revocations") return Counter::skill_access;
  return std::nullopt;
}

std::optional<InputChange> input_change(std::string_view database, std::string_view table) noexcept {
  if (database != "main") return std::nullopt;
  if (table == "queued_inputs") return InputChange::any;
  if (table == "run_stop_requests") return InputChange::stop;
  return std::nullopt;
}

namespace {

// SQLite calls the hooks from its C frames: they never throw.
void on_update(void* arg, int op, const char* database, const char* table, sqlite3_int64) noexcept {
  const std::string_view in = database != nullptr ? database : "";
  const std::string_view name = table != nullptr ? table : "";
  auto& counters = *static_cast<ChangeCounters*>(arg);
  if (const auto which = count_change(op, in, name)) counters.advance(*which);
}

// The column that names the run: `run_id` of queued_inputs (its second column) and of
// run_stop_requests (its only one).
int run_column(InputChange change) noexcept { return change == InputChange::any ? 1 : 0; }

// Before an insert into the tables a waiting run watches: wakes that run's waiters.
void on_preupdate(void* arg, sqlite3* db, int op, const char* database, const char* table, sqlite3_int64,
                  sqlite3_int64) noexcept {
  if (op != SQLITE_INSERT) return;
  const auto change = input_change(database != nullptr ? database : "", table != nullptr ? table : "");
  if (!change) return;
  sqlite3_value* run = nullptr;
  // The new row's values can be read here but not in on_update, which is given no more than the
  // table and rowid. The value belongs to SQLite and lasts only for this call.
  if (sqlite3_preupdate_new(db, run_column(*change), &run) != SQLITE_OK || run == nullptr) return;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(run));
  if (text == nullptr) return;
  const std::string_view run_id(text, static_cast<std::size_t>(sqlite3_value_bytes(run)));
  static_cast<ChangeCounters*>(arg)->inputs().fire(run_id, *change);
}

// Counters advance as rows change, before any commit. A rollback takes those rows back without
// naming them, so every counter moves again.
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
    // The two writes stand or fall together only inside a transaction that the caller has open.
    KOVRA_TRY_VOID(sqlite::exec(db, "DELETE FROM metadata WHERE key='device_tools_profile'"));
  }
  return ok();
}

Result<ConnectionState> connection_state(sqlite::Database& db) {
  ConnectionState state;
  KOVRA_TRY(state.capabilities, load_capabilities(db));
  state.counters = std::make_shared<ChangeCounters>();
  // SQLite keeps one hook of each kind per connection, so a second call on the same handle
  // replaces these and the earlier counters stop moving. A failed load above returns before any
  // hook is set.
  sqlite3_update_hook(db.handle(), on_update, state.counters.get());
  sqlite3_preupdate_hook(db.handle(), on_preupdate, state.counters.get());
  sqlite3_rollback_hook(db.handle(), on_rollback, state.counters.get());
  return state;
}

}  // namespace kovra::runtime::store

#include "kovra/runtime/store/connection_state.hpp"

#include <sqlite3.h>

#include <functional>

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
  if (table == "actions" || table == "approvals" || table == "process_records") return Counter::recall;
  return std::nullopt;
}

std::optional<TranscriptChange> transcript_change(int op, std::string_view database, std::string_view table) noexcept {
  if (database != "main") return std::nullopt;
  if (table == "transcript") return op == SQLITE_INSERT ? std::nullopt : std::optional(TranscriptChange::rows);
  if (table == "input_entries") return TranscriptChange::input_entry;
  return std::nullopt;
}

std::size_t TranscriptRevisions::index(std::string_view conversation_id) noexcept {
  return std::hash<std::string_view>{}(conversation_id) % kSlots;
}

std::optional<InputChange> input_change(std::string_view database, std::string_view table) noexcept {
  if (database != "main") return std::nullopt;
  if (table == "queued_inputs") return InputChange::any;
  if (table == "run_stop_requests") return InputChange::stop;
  return std::nullopt;
}

namespace {

// The rows an open-work report kept with the recall stands on (its stored full copy and the runs
// shown it, open_work_reports.hpp): a rollback that takes them back must drop the kept report.
bool recall_report_row(std::string_view database, std::string_view table) noexcept {
  return database == "main" && (table == "tool_outputs" || table == "open_work_reports");
}

// SQLite calls the hooks from its C frames: they never throw.
void on_update(void* arg, int op, const char* database, const char* table, sqlite3_int64) noexcept {
  const std::string_view in = database != nullptr ? database : "";
  const std::string_view name = table != nullptr ? table : "";
  auto& counters = *static_cast<ChangeCounters*>(arg);
  if (const auto which = count_change(op, in, name)) counters.advance(*which);
  // Whatever the kind of change: a rollback takes back inserts and updates alike.
  if (count_change(SQLITE_INSERT, in, name) || transcript_change(SQLITE_DELETE, in, name) || input_change(in, name) ||
      recall_report_row(in, name)) {
    counters.note_counted_change();
  }
}

// The column that names the run: `run_id` of queued_inputs (its second column) and of
// run_stop_requests (its only one).
int run_column(InputChange change) noexcept { return change == InputChange::any ? 1 : 0; }

// A text column of the row before (`old`) or after the change; none when SQLite has none.
std::optional<std::string_view> changed_text(sqlite3* db, bool old, int column) noexcept {
  sqlite3_value* value = nullptr;
  const int rc = old ? sqlite3_preupdate_old(db, column, &value) : sqlite3_preupdate_new(db, column, &value);
  if (rc != SQLITE_OK || value == nullptr) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// The columns of the conversation: `conversation_id` of transcript, input_entries and runs (the
// second column of each); an input entry's transcript row is its fourth.
constexpr int kConversationColumn = 1;
constexpr int kEntrySequenceColumn = 3;

// Whether the input entry being inserted names the transcript row just appended, as a run's
// request and a consumed input do; any other row was read already as something else.
bool names_new_row(sqlite3* db) noexcept {
  sqlite3_value* value = nullptr;
  if (sqlite3_preupdate_new(db, kEntrySequenceColumn, &value) != SQLITE_OK || value == nullptr) return false;
  return sqlite3_value_type(value) == SQLITE_INTEGER && sqlite3_value_int64(value) == sqlite3_last_insert_rowid(db);
}

void advance_revisions(TranscriptRevisions& revisions, sqlite3* db, int op, TranscriptChange change) noexcept {
  if (change == TranscriptChange::input_entry && op == SQLITE_INSERT && names_new_row(db)) return;
  // A row whose conversation cannot be read could be any conversation's.
  const auto advance = [&revisions](std::optional<std::string_view> conversation) {
    if (conversation) {
      revisions.advance(*conversation);
    } else {
      revisions.advance_all();
    }
  };
  if (op != SQLITE_INSERT) advance(changed_text(db, true, kConversationColumn));
  if (op != SQLITE_DELETE) advance(changed_text(db, false, kConversationColumn));
}

// A run that leaves its conversation (deleted, or its conversation changed) takes its actions,
// approvals and processes out of that conversation's recall.
bool run_leaves_conversation(sqlite3* db, int op, std::string_view database, std::string_view table) noexcept {
  if (database != "main" || table != "runs" || op == SQLITE_INSERT) return false;
  if (op == SQLITE_DELETE) return true;
  return changed_text(db, true, kConversationColumn) != changed_text(db, false, kConversationColumn);
}

// Before a row change: an insert into the tables a waiting run watches wakes that run's waiters;
// a change the transcript revisions count advances them.
void on_preupdate(void* arg, sqlite3* db, int op, const char* database, const char* table, sqlite3_int64,
                  sqlite3_int64) noexcept {
  const std::string_view in = database != nullptr ? database : "";
  const std::string_view name = table != nullptr ? table : "";
  auto& counters = *static_cast<ChangeCounters*>(arg);
  if (const auto rewrite = transcript_change(op, in, name)) advance_revisions(counters.transcripts(), db, op, *rewrite);
  if (run_leaves_conversation(db, op, in, name)) counters.advance(Counter::recall);
  if (op != SQLITE_INSERT) return;
  const auto change = input_change(in, name);
  if (!change) return;
  const auto run_id = changed_text(db, false, run_column(*change));
  if (!run_id) return;
  counters.inputs().fire(*run_id, *change);
}

void on_rollback(void* arg) noexcept {
  auto& counters = *static_cast<ChangeCounters*>(arg);
  if (counters.counted_change()) counters.advance_all();
  counters.transaction_ended();
}

// A non-zero answer turns the commit into a rollback. A commit let through may still fail (a full
// disk, an I/O error) and roll back: its counted changes end only once it is written
// (`ChangeCounters::committed`, from the log's hook).
int on_commit(void* arg) noexcept { return static_cast<ChangeCounters*>(arg)->transaction_doomed() ? 1 : 0; }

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
  sqlite3_preupdate_hook(db.handle(), on_preupdate, state.counters.get());
  sqlite3_rollback_hook(db.handle(), on_rollback, state.counters.get());
  sqlite3_commit_hook(db.handle(), on_commit, state.counters.get());
  return state;
}

}  // namespace kovra::runtime::store

#pragma once
// The state database handle: one encrypted SQLite connection to `state.sqlite`, kept behind one
// mutex for the life of the process, with the owner lock that keeps other runtimes away from the
// data directory, a prepared-statement cache and the connection's companion state.
//
// Every operation on the connection goes through `Store::Locked`, the store with its mutex held,
// so no code reaches the connection without the lock. Operations run synchronously; tasks run them
// as one job on the blocking pool (`run_job`, store_jobs.hpp), the only way they can take the lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/runtime/store/event_hand_off.hpp"

namespace kovra::runtime::store {

// The schema version every open brings the database to.
inline constexpr std::uint32_t SCHEMA_VERSION = 21;

// Failures of the open that carry fixed texts.
inline constexpr std::string_view kInvalidKey = "Khóa dữ liệu không hợp lệ.";
inline constexpr std::string_view kCipherUnavailable = "SQLCipher không khả dụng.";
inline constexpr std::string_view kNewerData = "Dữ liệu được tạo bởi phiên bản mới hơn. Cần cập nhật ứng dụng.";
inline constexpr std::string_view kJournalOwned = "Journal already owned by another runtime";

// Whether `key` has a database key's form, 64 hexadecimal digits; `Store::open` refuses any other
// with kInvalidKey.
bool valid_key_text(const crypto::SecretBuffer& key);

// Start-up phases, in the order they can appear.
inline constexpr std::string_view kPhaseOpeningStore = "opening_store";
inline constexpr std::string_view kPhaseBackingUp = "backing_up";
inline constexpr std::string_view kPhaseVerifyingBackup = "verifying_backup";
inline constexpr std::string_view kPhaseMigratingStore = "migrating_store";

// Brings the schema from `previous` (0 for a fresh database) to `target`, inside the open's write
// transaction; it records the target version in metadata 'schema_version' itself.
using Migrate = std::function<Result<void>(sqlite::Database& db, std::uint32_t previous, std::uint32_t target)>;

struct OpenOptions {
  std::uint32_t target_version = SCHEMA_VERSION;
  // The schema runner. Runs on every open, also when the database is already at the target.
  Migrate migrate;
  // The built-in skill reconciliation, run right after the schema transaction committed.
  std::function<Result<void>(sqlite::Database& db)> reconcile_skills;
  // Receives each start-up phase.
  std::function<void(std::string_view phase)> report_phase;
  // The free-space check before an upgrade's backup; `migration_space` when empty.
  std::function<Result<void>(const std::filesystem::path& database)> check_space;
};

// How a job's hold of the store waits for the mutex. `ahead`: before any `in_turn` hold that is
// still waiting, for the few short jobs that others wait on in turn (a run start's admission,
// done while it holds the run-start gate); at most the hold in progress goes first.
enum class Precedence { in_turn, ahead };

class Store {
 public:
  // Opens `state.sqlite` at `path` with the database key (64 hexadecimal digits): takes the owner
  // lock beside it, keys and configures the connection, backs up an older database, runs the
  // schema transaction and the start-up repairs. Nothing is kept of the key.
  static Result<Store> open(const std::filesystem::path& path, const crypto::SecretBuffer& key,
                            OpenOptions options = {});

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the connection, then releases the owner lock.
  ~Store();

  class Locked;

  const std::filesystem::path& path() const noexcept;
  // A wait for what the run receives next (`InputSignals`): made before looking, then waited on.
  InputSignals::Watch watch_inputs(std::span<const std::string> run_ids, InputChange change = InputChange::any) const;
  InputSignals::Watch watch_inputs(const std::string& run_id, InputChange change = InputChange::any) const {
    return watch_inputs(std::span<const std::string>(&run_id, 1), change);
  }
  // Jobs the job runner has run on this store since it opened: what a request's way costs in
  // hand-offs to the pool, counted by the benchmarks.
  std::uint64_t jobs_run() const noexcept;
  // The capability flags as the last holder of the mutex left them, read without waiting for it:
  // a caller that needs nothing else of the store spends no job on them.
  Capabilities capabilities() const noexcept;

 private:
  // Tasks reach the connection only through a job (`store_jobs.hpp`); only the job runner, the
  // store's own feeder and guard code, and the test suites take the mutex directly.
  friend class JobRunner;
  friend class StoreAccess;
  friend struct LockForTests;

  // The store with its mutex held, until the returned value is destroyed. Hold it only around
  // synchronous work. Writes of deferred jobs still waiting for their commit are committed first,
  // so the holder finds no transaction open.
  [[nodiscard]] Locked lock() const;
  // The same without waiting: none while another thread holds the mutex, and none while writes
  // of deferred jobs wait for their commit (the next job commits them).
  [[nodiscard]] std::optional<Locked> try_lock() const;
  // The job runner's hold: writes of deferred jobs stay open for the job to join.
  [[nodiscard]] Locked lock_for_job(Precedence precedence = Precedence::in_turn) const;
  void count_job() const noexcept;
  // The jobs and holds blocked on the mutex now: background writers holding it end early for them.
  int holds_waiting() const noexcept;

  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// The operations of the store, reachable only while its mutex is held.
class Store::Locked {
 public:
  Locked(Locked&&) noexcept = default;
  Locked& operator=(Locked&& other) noexcept;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  // Leaves the capability flags for `Store::capabilities`, releases the mutex, then delivers the
  // events handed over before the release, by any hold: the thread may wait for the app to read,
  // but the store does not.
  ~Locked();

  sqlite::Database& connection() noexcept;
  // Gives committed events to `deliver` once the store is let go (`event_hand_off.hpp`).
  void deliver_after_release(EventDeliver deliver, std::vector<json::Object> records);

  // A transaction of its own ("BEGIN DEFERRED" and so on); it rolls back unless committed.
  Result<sqlite::Transaction> transaction(sqlite::Begin kind = sqlite::Begin::deferred);
  // A transaction of its own when none is open, else the caller's (whose end stays the caller's).
  Result<sqlite::Transaction> transaction_or_join(sqlite::Begin kind = sqlite::Begin::deferred);

  // The value of a metadata key; none when no row has that key.
  Result<std::optional<std::string>> metadata(std::string_view key);
  // The saved settings; the default settings when none are saved. A stored text that does not
  // read fails (and stays as it is).
  Result<agent_types::settings::Settings> settings();
  // Sets the pending-question flag 'answering:<id>': the run's question got its reply. A flag
  // already set stays as it is.
  Result<void> mark_answering(std::string_view id);
  // Removes the pending-question flag 'answering:<id>'; true when there was one.
  Result<bool> clear_answering(std::string_view id);

  // The capability flags and change counters kept next to the connection.
  ConnectionState& state() noexcept;

 private:
  friend class Store;
  Locked(Impl& impl, Precedence precedence);
  Locked(Impl& impl, std::unique_lock<std::mutex> guard);
  void release() noexcept;
  std::unique_lock<std::mutex> guard_;
  Impl* impl_;
};

// The connection settings of the state database, applied by the open right after the key:
// foreign keys, secure delete, write-ahead logging, synchronous FULL (every commit syncs the log),
// a 5-second busy timeout, an 8 MiB page cache and temporary storage in memory.
Result<void> configure_connection(sqlite::Database& db);

// Whether the schema has a table named `metadata`.
Result<bool> has_metadata_table(sqlite::Database& db);
// The text of metadata 'schema_version'; a missing row is an error.
Result<std::string> schema_version(sqlite::Database& db);
// A stored schema version: unsigned 32-bit decimal, an optional leading "+", nothing else.
Result<std::uint32_t> parse_schema_version(std::string_view text);

// The runtime's timestamp text: UTC, RFC 3339, a fraction only when the sub-second part is not
// zero (3, 6 or 9 digits), offset +00:00.
std::string now_rfc3339();
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace kovra::runtime::store

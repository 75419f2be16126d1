#include "kovra/runtime/store/store.hpp"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include <sys/file.h>

#include "kovra/base/rfc3339.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/backup.hpp"
#include "kovra/runtime/store/metadata_values.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "store/core/log_checkpointer.hpp"
#include "store/core/store_internal.hpp"

namespace kovra::runtime::store {

namespace fs = std::filesystem;

bool valid_key_text(const crypto::SecretBuffer& key) {
  if (key.size() != 64) return false;
  for (const unsigned char c : key.bytes()) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The open file of `state.owner.lock` with its exclusive advisory lock; closing it releases the lock.
class OwnerLock {
 public:
  OwnerLock() noexcept = default;
  explicit OwnerLock(int fd) noexcept : fd_(fd) {}
  OwnerLock(OwnerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnerLock& operator=(OwnerLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock() { release(); }

  static Result<OwnerLock> acquire(const fs::path& path) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) return os_error(EINVAL);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    OwnerLock lock(fd);
    // Another process holds the lock; the operating system's reason is not passed on.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error::coded("journal_owned", kJournalOwned);
    return lock;
  }

 private:
  void release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The database path with its extension replaced by "owner.lock".
fs::path owner_lock_path(const fs::path& database) {
  fs::path path = database;
  path.replace_extension("owner.lock");
  return path;
}

// Whether this open creates the database: no file of that name yet, or an empty one, and nothing
// beside it that a crash could have left.
bool creates_database(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec ? ec != std::errc::no_such_file_or_directory : size != 0) return false;
  for (const char* suffix : {"-wal", "-journal"}) {
    if (fs::exists(fs::path(path.native() + suffix), ec) || ec) return false;
  }
  return true;
}

// The fresh id in a backup's file name; a generator that fails fails the backup as an I/O error.
Result<std::string> backup_file_id() {
  auto id = uuid::try_v4();
  if (!id) return Error::coded(kIoErrorCode, id.error().message);
  return id;
}

void remove_pending(const fs::path& pending) {
  std::error_code ignored;
  fs::remove(pending, ignored);
  // Companions the pending connection may have left after a failure midway.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    fs::remove(fs::path(pending.native() + suffix), ignored);
  }
}

// The pre-migration backup: space check, pending file, verified copy, pruning.
Result<void> back_up(sqlite::Database& live, const fs::path& database, const crypto::SecretBuffer& key,
                     const OpenOptions& options) {
  if (options.report_phase) options.report_phase(kPhaseBackingUp);
  KOVRA_TRY_VOID(options.check_space ? options.check_space(database) : migration_space(database));
  KOVRA_TRY(const std::string id, backup_file_id());
  const fs::path backup = backup_path(
      database, std::string(kBackupPrefix) + std::to_string(options.target_version) + "-" + id + ".sqlite");
  fs::path pending = backup;
  pending.replace_extension("sqlite.pending");

  const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  ::close(fd);

  const BackupRecord record{pending, key, live, backup, database};
  auto verified = verify_backup(record, options.report_phase);
  if (!verified) {
    remove_pending(pending);
    return std::move(verified).error();
  }
  prune_backups(database, backup);
  return ok();
}

}  // namespace

struct Store::Impl {
  fs::path path;
  OwnerLock owner;
  // Declared before the connection: the hooks use the counters until the connection is closed.
  ConnectionState state;
  sqlite::Database db;
  mutable std::mutex mutex;
  mutable std::atomic<std::uint64_t> jobs{0};
  // The capability flags as the last holder left them (browser, computer, web search: bits 0-2).
  std::atomic<std::uint8_t> capabilities{0};
  // Holders blocked on the mutex right now: the history index's steps end early for them.
  mutable std::atomic<int> waiting{0};
  // `ahead` holds waiting for the mutex; `in_turn` holds wait on `line` until there are none.
  mutable std::atomic<int> ahead{0};
  mutable std::mutex line_mutex;
  mutable std::condition_variable line;
  std::unique_ptr<LogCheckpointer> checkpointer;
  EventHandOff events;

  // Deferred writes not yet committed are kept: the process is closing, not failing. The
  // checkpointer's connection closes next, so that the store's close finds itself the last
  // connection and empties the log.
  ~Impl() {
    if (state.grouped && !db.autocommit()) (void)db.exec("COMMIT");
    if (checkpointer) checkpointer->detach(db);
    checkpointer.reset();
    (void)db.close();
  }
};

namespace {

std::uint8_t capability_bits(const Capabilities& c) {
  return static_cast<std::uint8_t>((c.browser ? 1 : 0) | (c.computer ? 2 : 0) | (c.web_search ? 4 : 0));
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Store::Store(Store&& other) noexcept = default;
Store& Store::operator=(Store&& other) noexcept = default;
Store::~Store() = default;

Result<Store> Store::open(const fs::path& path, const crypto::SecretBuffer& key, OpenOptions options) {
  const auto phase = [&](std::string_view name) {
    if (options.report_phase) options.report_phase(name);
  };
  phase(kPhaseOpeningStore);
  if (!valid_key_text(key)) return Error::coded("invalid_key", kInvalidKey);

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  KOVRA_TRY(impl->owner, OwnerLock::acquire(owner_lock_path(path)));
  const bool created = creates_database(path);
  KOVRA_TRY(impl->db, sqlite::Database::open(path.native(), sqlite::Database::kDefaultFlags));
  sqlite::Database& db = impl->db;
  KOVRA_TRY_VOID(db.key(key));
  {
    KOVRA_TRY(auto version, db.prepare("PRAGMA cipher_version"));
    KOVRA_TRY(const bool row, version.step());
    if (!row) return Error::coded("sqlcipher_unavailable", kCipherUnavailable);
  }
  // The switch to the log rewrites page 1 in a transaction of its own. A new file holds only the
  // empty page the key wrote, nothing a crash could lose: its switch goes through a journal in
  // memory, which spares the journal file and its three syncs.
  if (created) KOVRA_TRY_VOID(db.exec("PRAGMA journal_mode = MEMORY"));
  KOVRA_TRY_VOID(configure_connection(db));

  const std::uint32_t target = options.target_version;
  std::uint32_t previous = 0;
  KOVRA_TRY(const bool has_metadata, has_metadata_table(db));
  if (has_metadata) {
    KOVRA_TRY(const std::string stored, schema_version(db));
    KOVRA_TRY(previous, parse_schema_version(stored));
    if (previous == 0 || previous > target) return Error::coded("schema_newer", kNewerData);
    if (previous < target) KOVRA_TRY_VOID(back_up(db, path, key, options));
  }
  if (previous != target) phase(kPhaseMigratingStore);

  KOVRA_TRY_VOID(db.exec("BEGIN IMMEDIATE;"));
  auto migrated = options.migrate ? options.migrate(db, previous, target) : ok();
  if (!migrated) {
    (void)db.exec("ROLLBACK;");
    return std::move(migrated).error();
  }
  KOVRA_TRY_VOID(db.exec("COMMIT;"));

  if (options.reconcile_skills) KOVRA_TRY_VOID(options.reconcile_skills(db));
  KOVRA_TRY_VOID(detail::exec_if_any(db, "SELECT EXISTS(SELECT 1 FROM skill_installs WHERE status='fetching')",
                                     "UPDATE skill_installs SET status='interrupted' WHERE status='fetching'"));
  KOVRA_TRY(impl->state, connection_state(db));
  impl->capabilities.store(capability_bits(impl->state.capabilities), std::memory_order_release);
  // Without a connection of its own the log is checkpointed by the commits, as SQLite does.
  impl->checkpointer = std::make_unique<LogCheckpointer>();
  if (!impl->checkpointer->attach(db, path, key, impl->state.counters)) impl->checkpointer.reset();
  return Store(std::move(impl));
}

Store::Locked Store::lock() const {
  Locked held(*impl_, Precedence::in_turn);
  // Deferred writes left by jobs commit before anyone holds the store outside a job.
  (void)detail::commit_group(held);
  return held;
}
Store::Locked Store::lock_for_job(Precedence precedence) const { return Locked(*impl_, precedence); }
std::optional<Store::Locked> Store::try_lock() const {
  if (impl_->ahead.load() > 0) return std::nullopt;
  std::unique_lock guard(impl_->mutex, std::try_to_lock);
  if (!guard.owns_lock() || impl_->state.grouped) return std::nullopt;
  return Locked(*impl_, std::move(guard));
}
const fs::path& Store::path() const noexcept { return impl_->path; }
InputSignals::Watch Store::watch_inputs(std::span<const std::string> run_ids, InputChange change) const {
  return impl_->state.counters->inputs().watch(run_ids, change);
}
std::uint64_t Store::jobs_run() const noexcept { return impl_->jobs.load(std::memory_order_relaxed); }

Capabilities Store::capabilities() const noexcept {
  const std::uint8_t bits = impl_->capabilities.load(std::memory_order_acquire);
  return Capabilities{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}
void Store::count_job() const noexcept { impl_->jobs.fetch_add(1, std::memory_order_relaxed); }

int Store::holds_waiting() const noexcept { return impl_->waiting.load(std::memory_order_relaxed); }

Store::Locked::Locked(Impl& impl, Precedence precedence) : guard_(impl.mutex, std::defer_lock), impl_(&impl) {
  impl.waiting.fetch_add(1, std::memory_order_relaxed);
  if (precedence == Precedence::ahead) {
    impl.ahead.fetch_add(1);
    guard_.lock();
    {
      // Under the line's mutex, so that no hold in turn checks the count and then misses the call.
      std::lock_guard held(impl.line_mutex);
      impl.ahead.fetch_sub(1);
    }
    impl.line.notify_all();
  } else {
    // A hold in turn already blocked on the mutex when an `ahead` hold came may still take it
    // first: it gives it back and waits in line.
    for (;;) {
      if (impl.ahead.load() > 0) {
        std::unique_lock held(impl.line_mutex);
        impl.line.wait(held, [&impl] { return impl.ahead.load() == 0; });
      }
      guard_.lock();
      if (impl.ahead.load() == 0) break;
      guard_.unlock();
    }
  }
  impl.waiting.fetch_sub(1, std::memory_order_relaxed);
}
Store::Locked::Locked(Impl& impl, std::unique_lock<std::mutex> guard) : guard_(std::move(guard)), impl_(&impl) {}
Store::Locked::~Locked() { release(); }
Store::Locked& Store::Locked::operator=(Locked&& other) noexcept {
  if (this == &other) return *this;
  release();
  guard_ = std::move(other.guard_);
  impl_ = other.impl_;
  return *this;
}
void Store::Locked::release() noexcept {
  if (!guard_.owns_lock()) return;
  impl_->capabilities.store(capability_bits(impl_->state.capabilities), std::memory_order_release);
  const std::uint64_t through = impl_->events.last();
  guard_.unlock();
  impl_->events.deliver_through(through);
}
void Store::Locked::deliver_after_release(EventDeliver deliver, std::vector<json::Object> records) {
  impl_->events.hand_over(std::move(deliver), std::move(records));
}
sqlite::Database& Store::Locked::connection() noexcept { return impl_->db; }
ConnectionState& Store::Locked::state() noexcept { return impl_->state; }

Result<sqlite::Transaction> Store::Locked::transaction(sqlite::Begin kind) {
  return sqlite::Transaction::begin(impl_->db, kind);
}

Result<sqlite::Transaction> Store::Locked::transaction_or_join(sqlite::Begin kind) {
  return sqlite::Transaction::begin_or_join(impl_->db, kind);
}

Result<std::optional<std::string>> Store::Locked::metadata(std::string_view key) {
  return metadata_value(impl_->db, key);
}

Result<agent_types::settings::Settings> Store::Locked::settings() {
  KOVRA_TRY(const std::optional<std::string> text, metadata("settings"));
  if (!text) return agent_types::settings::Settings{};
  return agent_types::settings::Settings::from_json(*text);
}

Result<void> Store::Locked::mark_answering(std::string_view id) {
  return sqlite::exec(impl_->db, "INSERT INTO metadata(key,value) VALUES(?1,'1') ON CONFLICT(key) DO NOTHING",
                      std::string("answering:").append(id));
}

Result<bool> Store::Locked::clear_answering(std::string_view id) {
  KOVRA_TRY_VOID(sqlite::exec(impl_->db, "DELETE FROM metadata WHERE key=?1", std::string("answering:").append(id)));
  return impl_->db.changes() == 1;
}

Result<void> configure_connection(sqlite::Database& db) {
  KOVRA_TRY_VOID(db.exec("PRAGMA foreign_keys = 1"));
  KOVRA_TRY_VOID(db.exec("PRAGMA secure_delete = 1"));
  KOVRA_TRY_VOID(db.exec("PRAGMA journal_mode = 'WAL'"));
  KOVRA_TRY_VOID(db.exec(kSynchronised));
  db.busy_timeout(kBusyTimeoutMs);
  // Pages stay decrypted in SQLite's page cache; a cache that holds the working set means a page
  // is authenticated and decrypted once, not on every read. A turn's working set is the newest
  // pages of each table and index, which 8 MiB holds at any length (turns took as long with 8 as
  // with 16 or 64 at 100 and at 10,000 messages); a larger cache only fills with the rest of a
  // growing history, and the process grows with it.
  KOVRA_TRY_VOID(db.exec("PRAGMA cache_size = -8192"));
  // Statement journals stay in SQLite's own chunked memory: a statement that copies thousands of
  // rows (a fork) would otherwise spill its journal into a temporary file grown by reallocation.
  KOVRA_TRY_VOID(db.exec("PRAGMA temp_store = MEMORY"));
  return ok();
}

Result<bool> has_metadata_table(sqlite::Database& db) {
  KOVRA_TRY(const std::int64_t exists,
            db.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata')"));
  return exists != 0;
}

Result<std::string> schema_version(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, db.prepare("SELECT value FROM metadata WHERE key='schema_version'"));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  return std::string(stmt.column_text(0));
}

Result<std::uint32_t> parse_schema_version(std::string_view text) {
  constexpr std::string_view code = "invalid_schema_version";
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return Error::coded(code, "cannot parse integer from empty string");
  if (digits.empty()) return Error::coded(code, "invalid digit found in string");
  for (const char c : digits) {
    if (c < '0' || c > '9') return Error::coded(code, "invalid digit found in string");
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return Error::coded(code, "number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::coded(code, "invalid digit found in string");
  }
  return value;
}

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  return time_text::utc_offset_text(time);
}

std::string now_rfc3339() {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace kovra::runtime::store

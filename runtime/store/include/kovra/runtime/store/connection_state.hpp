#pragma once
// What the state database handle keeps in memory next to its connection: the stored capability
// flags and the change counters that SQLite's update and rollback hooks advance. Readers compare a
// counter value taken earlier with the current one to learn whether something relevant changed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/input_signals.hpp"

namespace kovra::runtime::store {

class EventFeed;

// The stored `capabilities` record: what the person lets the agent use.
struct Capabilities {
  bool browser = true;
  bool computer = true;
  bool web_search = true;  // true when the stored text leaves it out

  // The JSON text stored in metadata 'capabilities'.
  static Result<Capabilities> from_json(std::string_view text);
  bool operator==(const Capabilities&) const = default;
};

// What a change counter counts.
enum class Counter : std::uint8_t {
  run_state,     // runs, task grants, run recovery and stop requests, remote run sources and receipts
  remote,        // remote run scopes and the remote configuration
  skill_access,  // skill access revocations
  steering,      // advanced only by rollbacks (as all are) and by committed steering inputs
  recall,        // actions, approvals and process records, and a run deleted or moved to another conversation
};
inline constexpr std::size_t kCounterCount = 5;

// Each conversation's transcript revision. Transcript rows are appended with sequences above every
// earlier one and otherwise stay as written, save for the statements that rewrite or delete them
// (a fork's copies renamed, a recovery's expired screenshots, a report run's first row, a
// maintenance prompt, a deletion) and an input entry that names an earlier row: each of those
// advances the revision of the conversations it touches, and a rollback that takes back any of
// them, or any other row a change counter follows, advances all. So
// what was read of a conversation's rows up to some sequence under one revision still reads the
// same while the revision holds. Conversations share a fixed set of slots by a hash of their ids;
// two that meet in one advance each other's revision, which costs a fresh read, never a stale one.
class TranscriptRevisions {
 public:
  std::uint64_t of(std::string_view conversation_id) const noexcept {
    return slot(conversation_id).load(std::memory_order_acquire) + rollbacks_.load(std::memory_order_acquire);
  }
  void advance(std::string_view conversation_id) noexcept {
    slot(conversation_id).fetch_add(1, std::memory_order_acq_rel);
  }
  void advance_all() noexcept { rollbacks_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  static constexpr std::size_t kSlots = 64;
  static std::size_t index(std::string_view conversation_id) noexcept;
  std::atomic<std::uint64_t>& slot(std::string_view id) noexcept { return slots_[index(id)]; }
  const std::atomic<std::uint64_t>& slot(std::string_view id) const noexcept { return slots_[index(id)]; }
  std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
  std::atomic<std::uint64_t> rollbacks_{0};
};

// The counters, all 0 at opening, advanced atomically and never reset, and the transcript
// revisions beside them.
class ChangeCounters {
 public:
  std::uint64_t value(Counter which) const noexcept { return at(which).load(std::memory_order_acquire); }
  void advance(Counter which) noexcept { at(which).fetch_add(1, std::memory_order_acq_rel); }
  void advance_all() noexcept {
    for (auto& c : counters_) c.fetch_add(1, std::memory_order_acq_rel);
    transcripts_.advance_all();
  }
  const TranscriptRevisions& transcripts() const noexcept { return transcripts_; }
  TranscriptRevisions& transcripts() noexcept { return transcripts_; }
  // A part of the open transaction could not take back its writes: nothing of that transaction may
  // commit. The commit hook turns its commit into a rollback, which clears the mark.
  void doom_transaction() noexcept { doomed_.store(true, std::memory_order_release); }
  bool transaction_doomed() const noexcept { return doomed_.load(std::memory_order_acquire); }
  void transaction_ended() noexcept {
    doomed_.store(false, std::memory_order_release);
    counted_.store(false, std::memory_order_release);
  }
  // The open transaction changed a row some counter or revision stands for. Only such a
  // transaction's rollback can take back what a reader saw under the advanced values; the history
  // index's steps, which give way to a waiting request by rolling back, change none, and a
  // rollback of theirs must not refuse every dispatch admitted meanwhile.
  void note_counted_change() noexcept { counted_.store(true, std::memory_order_release); }
  bool counted_change() const noexcept { return counted_.load(std::memory_order_acquire); }
  // The transaction's writes are in the log: its counted changes stand and no rollback takes them
  // back. Told by the log's hook, which SQLite calls only once a commit has gone through; a
  // connection without it keeps the mark until a rollback, which then advances all as before.
  void committed() noexcept { counted_.store(false, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t>& at(Counter which) noexcept { return counters_[static_cast<std::size_t>(which)]; }
  const std::atomic<std::uint64_t>& at(Counter which) const noexcept {
    return counters_[static_cast<std::size_t>(which)];
  }
  std::array<std::atomic<std::uint64_t>, kCounterCount> counters_{};
  TranscriptRevisions transcripts_;
  std::atomic<bool> doomed_{false};
  std::atomic<bool> counted_{false};

 public:
  // Fired for the run an input is queued for or whose stop is requested, from inside the writing
  // transaction: a woken waiter reads only once the writer let the store go, so it finds the
  // commit (or after a rollback nothing new, and waits again).
  const InputSignals& inputs() const noexcept { return inputs_; }

 private:
  InputSignals inputs_;
};

// What an insert into `table` is to the run it names: an input, a stop request, or nothing a
// waiting run waits for.
std::optional<InputChange> input_change(std::string_view database, std::string_view table) noexcept;

// What a row change is to the transcript revisions: a rewrite or deletion of transcript rows, a
// change of an input entry (an insert names a transcript row, which may be an earlier one), or
// nothing. `op` is SQLITE_INSERT, SQLITE_UPDATE or SQLITE_DELETE; only the database "main" counts.
enum class TranscriptChange : std::uint8_t { rows, input_entry };
std::optional<TranscriptChange> transcript_change(int op, std::string_view database, std::string_view table) noexcept;

// The counter that a row change advances (run state, remote, skill access or recall), or none. A
// run's deletion or move to another conversation advances the recall counter besides its own. `op` is
// SQLITE_INSERT, SQLITE_UPDATE or SQLITE_DELETE; only changes in the database "main" count.
std::optional<Counter> count_change(int op, std::string_view database, std::string_view table) noexcept;

// A successful dispatch-authority check: the counters it was made under and the grant revision
// it read (dispatch_authority.hpp).
struct AuthoritySnapshot {
  bool remote = false;  // the run acts for at least one remote command
  std::uint64_t remote_counter = 0;
  std::uint64_t task_counter = 0;
  std::uint64_t skill_counter = 0;
  std::uint32_t grant_revision = 0;
};

struct AuthoritySlot {
  std::string run_id;
  AuthoritySnapshot snapshot;
};

namespace recall {
struct ConversationRecall;
struct KeptReport;
struct ReportMemo;
}

// The conversation recalls read last (recall_rows.hpp), newest last, all under one value of the
// recall counter: any change it counts may belong to any of them.
struct RecallSlots {
  static constexpr std::size_t kKept = 8;
  struct Slot {
    std::string conversation_id;
    std::shared_ptr<const recall::ConversationRecall> rows;
    // The open-work report made of these rows, once one was (recall_rows.hpp).
    std::shared_ptr<recall::KeptReport> report;
  };
  std::uint64_t counter = 0;
  std::vector<Slot> slots;
  // What the open-work reports of the last few conversations were made of (recall_rows.hpp),
  // newest last. Kept across changes of the counter: each entry is a function of the rows it was
  // made of, so a change only leaves some of it unused.
  std::vector<std::pair<std::string, std::shared_ptr<recall::ReportMemo>>> memos;
};

struct ConnectionState {
  Capabilities capabilities;
  std::shared_ptr<ChangeCounters> counters;
  // The last full dispatch-authority check, for whatever run it was.
  std::optional<AuthoritySlot> authority;
  RecallSlots recall;
  // Capability saves that changed `browser`, and those that changed `computer`.
  std::uint64_t browser_changes = 0;
  std::uint64_t computer_changes = 0;
  // While writes of deferred jobs wait in an open transaction for the commit they share with the
  // next job (store_jobs.hpp): the feed that holds their events.
  std::shared_ptr<EventFeed> grouped;
  // When the latest job took the store: background writers wait for a quiet store.
  std::chrono::steady_clock::time_point job_taken{};
};

// Reads the stored capabilities (all true when none are stored), then installs on the connection
// the update hook and the rollback hook that feed a new counters record, and the commit hook that
// refuses a doomed transaction; each replaces any hook installed before. The returned record must
// outlive the connection's use of the hooks.
Result<ConnectionState> connection_state(sqlite::Database& db);

// The stored capabilities: all true without a 'capabilities' row; a row that does not read fails.
Result<Capabilities> load_capabilities(sqlite::Database& db);
// Stores the capabilities record's text; a change of the device capabilities also forgets the
// device tools profile, so the next run builds it again. The caller holds the transaction.
Result<void> save_capabilities(sqlite::Database& db, std::string_view record, bool devices_changed);

}  // namespace kovra::runtime::store

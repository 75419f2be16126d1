// The history index's schema hook and its feeder over the store's mutex.

#include "kovra/runtime/store/history_index.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "kovra/agent_history/index_heal.hpp"
#include "kovra/agent_history/index_schema.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "store/core/schema_remade.hpp"
#include "store/core/store_access.hpp"
#include "store/core/store_internal.hpp"

namespace kovra::runtime::store::history_index {
namespace {

namespace worker = agent_history::worker;

using Clock = std::chrono::steady_clock;

// How long the store must have gone without a job before the feeder writes.
constexpr auto kQuietBeforeIndexing = std::chrono::milliseconds(30);
// While runs keep the store busy, the feeder still takes a small step between their jobs, each
// after staying out this many times as long as its last such step held the store: the index takes
// a twentieth of a busy store, and moves by a few entries at a time whatever the load.
constexpr int kCrowdedShare = 20;

// When the feeder may next take a step while the store is busy; read and written by the feeder's
// thread alone.
struct Share {
  Clock::time_point next_crowded{};
};

// The store kept alive and locked for one turn; the lock goes before the store. A crowded hold
// notes, as it lets go, how long the feeder must stay out now.
//
// A turn writes only the index, which is built again from the journal: its commits do not wait for
// the disk (NORMAL: a power cut may take back its last steps, never tear the database). The hold
// lowers the level as it takes the store and puts the store's own back before it lets go, whatever
// the turn did; SQLite refuses a level inside a transaction, so one the turn left open is ended
// first. A level that stays low is logged, and the feeder's next hold puts it back again.
class StoreHold final : public worker::Hold {
 public:
  StoreHold(std::shared_ptr<Store> store, Store::Locked locked, std::shared_ptr<Share> share)
      : store_(std::move(store)), locked_(std::move(locked)), share_(std::move(share)), taken_(Clock::now()) {
    (void)locked_->connection().exec("PRAGMA synchronous=NORMAL");
  }
  ~StoreHold() override {
    synchronise_again();
    locked_.reset();
    if (!share_) return;
    const auto now = Clock::now();
    share_->next_crowded = now + (now - taken_) * (kCrowdedShare - 1);
  }
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;

  sqlite::Database& connection() override { return locked_->connection(); }
  bool awaited() override { return StoreAccess::awaited(*store_); }
  bool crowded() override { return share_ != nullptr; }

 private:
  void synchronise_again() noexcept {
    try {
      detail::end_stray_transaction(*locked_);
      auto& db = locked_->connection();
      (void)db.exec(kSynchronised);
      const auto level = db.query_int64("PRAGMA synchronous");
      if (level && *level == kFullSynchronous) return;
      json::Object fields;
      fields["event"] = "store_synchronisation_not_restored";
      fields["level"] = level ? json::Value(*level) : json::Value(nullptr);
      logging::event(logging::Level::warn, std::move(fields));
    } catch (...) {
    }
  }

  std::shared_ptr<Store> store_;
  std::optional<Store::Locked> locked_;
  std::shared_ptr<Share> share_;  // only while crowded
  Clock::time_point taken_;
};

// Out for now: try again once a crowded step would be due, or at the idle pace.
worker::Attempt busy_until(Clock::time_point due) {
  const auto now = Clock::now();
  auto retry = worker::kIdlePause;
  if (due > now) {
    retry = std::min(retry, std::chrono::ceil<std::chrono::milliseconds>(due - now));
  } else {
    retry = worker::kStepPause;
  }
  return {worker::Attempt::Outcome::busy, nullptr, retry};
}

// Each object made again is named as the rest of the schema's are, and so is what was filled in.
void report_healed(const agent_history::index::Healed& healed) {
  for (const auto& remade : healed.remade) migrations::log_remade(remade.kind, remade.name, remade.found);
  for (const auto& unmade : healed.unmade) migrations::log_unmade(unmade.kind, unmade.name, unmade.error);
  if (healed.refilled.empty()) return;
  json::Array refilled;
  for (const auto& what : healed.refilled) refilled.emplace_back(what);
  logging::event(logging::Level::warn,
                 json::Object{{"event", "history_index_refilled"}, {"refilled", std::move(refilled)}});
}

}  // namespace

migrations::Hooks schema_hooks() {
  migrations::Hooks hooks;
  // The index's DDL is parsed only when its own record is not at the current version, or when the
  // check finds an object of it missing.
  hooks.history_index = [](sqlite::Database& db) -> Result<void> {
    constexpr auto layout = agent_history::IndexLayout::desktop;
    if (!agent_history::index::recorded_current(db, layout)) {
      KOVRA_TRY_VOID(agent_history::index::initialize(db, layout));
    }
    KOVRA_TRY(const auto healed, agent_history::index::heal(db, layout));
    report_healed(healed);
    return ok();
  };
  return hooks;
}

Result<std::unique_ptr<worker::IndexWorker>> start_feeder(const std::shared_ptr<Store>& store) {
  auto share = std::make_shared<Share>();
  worker::TryHold try_hold = [weak = std::weak_ptr<Store>(store), share]() -> worker::Attempt {
    auto held = weak.lock();
    if (!held) return {worker::Attempt::Outcome::gone, nullptr};
    auto locked = StoreAccess::try_lock(*held);
    if (!locked) return busy_until(share->next_crowded);
    // A run at work takes the store every few milliseconds: indexing waits for a pause, so its
    // commits do not fall between a run's steps, unless runs leave none and its share is due.
    const bool quiet = Clock::now() - locked->state().job_taken >= kQuietBeforeIndexing;
    if (!quiet && Clock::now() < share->next_crowded) return busy_until(share->next_crowded);
    // A step begins its own transaction: one left open by an earlier holder would fail it and
    // mark its scope failed.
    detail::end_stray_transaction(*locked);
    return {worker::Attempt::Outcome::held,
            std::make_unique<StoreHold>(std::move(held), std::move(*locked), quiet ? nullptr : share)};
  };
  return worker::IndexWorker::start(std::move(try_hold), agent_history::IndexLayout::desktop);
}

}  // namespace kovra::runtime::store::history_index

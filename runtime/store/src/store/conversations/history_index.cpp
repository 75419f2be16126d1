// The history index's schema hook and its feeder over the store's mutex.

#include "kovra/runtime/store/history_index.hpp"

#include <chrono>
#include <optional>

#include "kovra/agent_history/index_schema.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "store/core/store_access.hpp"

namespace kovra::runtime::store::history_index {
namespace {

namespace worker = agent_history::worker;

// How long the store must have gone without a job before the feeder writes.
constexpr auto kQuietBeforeIndexing = std::chrono::milliseconds(30);

// The store kept alive and locked for one turn; the lock goes before the store.
class StoreHold final : public worker::Hold {
 public:
  StoreHold(std::shared_ptr<Store> store, Store::Locked locked) : store_(std::move(store)), locked_(std::move(locked)) {}
  sqlite::Database& connection() override { return locked_->connection(); }
  bool awaited() override { return StoreAccess::awaited(*store_); }

 private:
  std::shared_ptr<Store> store_;
  std::optional<Store::Locked> locked_;
};

}  // namespace

migrations::Hooks schema_hooks() {
  migrations::Hooks hooks;
  // The index's DDL is parsed only when its own record is not at the current version.
  hooks.history_index = [](sqlite::Database& db) -> Result<void> {
    constexpr auto layout = agent_history::IndexLayout::desktop;
    if (agent_history::index::recorded_current(db, layout)) return ok();
    return agent_history::index::initialize(db, layout);
  };
  return hooks;
}

Result<std::unique_ptr<worker::IndexWorker>> start_feeder(const std::shared_ptr<Store>& store) {
  worker::TryHold try_hold = [weak = std::weak_ptr<Store>(store)]() -> worker::Attempt {
    auto held = weak.lock();
    if (!held) return {worker::Attempt::Outcome::gone, nullptr};
    auto locked = StoreAccess::try_lock(*held);
    if (!locked) return {worker::Attempt::Outcome::busy, nullptr};
    // A run at work takes the store every few milliseconds: indexing waits for a pause, so its
    // commits do not fall between a run's steps.
    if (std::chrono::steady_clock::now() - locked->state().job_taken < kQuietBeforeIndexing) {
      return {worker::Attempt::Outcome::busy, nullptr};
    }
    // A step begins its own transaction: one left open by an earlier holder would fail it and
    // mark its scope failed.
    detail::end_stray_transaction(*locked);
    return {worker::Attempt::Outcome::held, std::make_unique<StoreHold>(std::move(held), std::move(*locked))};
  };
  return worker::IndexWorker::start(std::move(try_hold), agent_history::IndexLayout::desktop);
}

}  // namespace kovra::runtime::store::history_index

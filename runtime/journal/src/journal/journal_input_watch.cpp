// The engine's wait for a run's inputs, woken by the store: the store fires the run's signal when
// an input is queued for it or its stop is requested, so a waiting run sleeps until one comes.

#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {
namespace {

class StoreWatch final : public ports::InputWatch {
 public:
  explicit StoreWatch(store::InputSignals::Watch watch) : watch_(std::move(watch)) {}
  Task<bool> changed(async::CancellationToken cancellation) override { return watch_.wait(cancellation); }
  bool wakes_on_change() const noexcept override { return true; }

 private:
  store::InputSignals::Watch watch_;
};

}  // namespace

std::unique_ptr<ports::InputWatch> RuntimeJournal::watch_inputs(std::span<const std::string> run_ids,
                                                                std::shared_ptr<const async::Clock>,
                                                                async::Duration) const {
  return std::make_unique<StoreWatch>(db_->store->watch_inputs(run_ids));
}

std::unique_ptr<ports::InputWatch> RuntimeJournal::watch_stop(const std::string& run_id,
                                                              std::shared_ptr<const async::Clock>,
                                                              async::Duration) const {
  return std::make_unique<StoreWatch>(db_->store->watch_inputs(run_id, store::InputChange::stop));
}

}  // namespace kovra::runtime::journal

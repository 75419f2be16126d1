// The engine's wait for a run's inputs, woken by the store: the store fires its signal for every
// row change of queued inputs and stop requests, so a waiting run sleeps until one comes.

#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {
namespace {

class StoreWatch final : public ports::InputWatch {
 public:
  explicit StoreWatch(async::Broadcast::Listener listener) : listener_(std::move(listener)) {}
  Task<bool> changed(async::CancellationToken cancellation) override { return listener_.wait(cancellation); }
  bool wakes_on_change() const noexcept override { return true; }

 private:
  async::Broadcast::Listener listener_;
};

}  // namespace

std::unique_ptr<ports::InputWatch> RuntimeJournal::watch_inputs(const std::string&,
                                                                std::shared_ptr<const async::Clock>,
                                                                async::Duration) const {
  return std::make_unique<StoreWatch>(db_->store->input_changes().listen());
}

}  // namespace kovra::runtime::journal

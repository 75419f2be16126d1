// The per-run wake-up of the tasks waiting for a run's inputs.

#include "kovra/runtime/store/input_signals.hpp"

namespace kovra::runtime::store {

// Each call of watch() makes one signal and lists it under every run id given. The Watch owns the
// signal and the list refers to it weakly, so a dropped Watch is no longer woken and the next
// watch() clears its entries. fire() notifies the signals listed under one run.
InputSignals::Watch::Watch(std::shared_ptr<async::Broadcast> signal, async::Broadcast::Listener listener)
    : signal_(std::move(signal)), listener_(std::move(listener)) {}

async::Task<bool> InputSignals::Watch::wait(const async::CancellationToken& cancellation) {
  return listener_.wait(cancellation);
}

InputSignals::Watch InputSignals::watch(std::span<const std::string> run_ids, InputChange change) const {
  auto signal = std::make_shared<async::Broadcast>();
  auto listener = signal->listen();
  std::lock_guard held(lock_);
  std::erase_if(watchers_, [](const auto& entry) { return entry.second.signal.expired(); });
  for (const auto& run_id : run_ids) watchers_.emplace(run_id, Watcher{signal, change});
  return Watch(std::move(signal), std::move(listener));
}

void InputSignals::fire(std::string_view run_id, InputChange change) const noexcept {
  std::lock_guard held(lock_);
  auto [at, end] = watchers_.equal_range(run_id);
  for (; at != end; ++at) {
    // A watcher for stops is woken by stops alone; the others are woken by any change, stops
    // included.
    if (at->second.change == InputChange::stop && change != InputChange::stop) continue;
    // Waiters are resumed on their own executors, never inside this call.
    if (auto signal = at->second.signal.lock()) signal->notify_all();
  }
}

}  // namespace kovra::runtime::store

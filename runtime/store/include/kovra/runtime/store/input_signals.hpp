#pragma once
// The wake-up of the tasks that wait for a run's inputs: the engine waiting for an approval's
// answer, a question waiting for the person's reply, the run's stop watcher. A run's watches are
// woken when an input is queued for it or its stop is requested (the store's hook on those
// inserts), so a waiting run sleeps until one comes, and what another run receives leaves it
// asleep. Inputs taken or withdrawn wake nobody: no one waits for an input to go away.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::runtime::store {

// What a watch wakes for: anything the run receives (an input or a stop request), or only a stop.
enum class InputChange : std::uint8_t { any, stop };

class InputSignals {
 public:
  // A wait for the next signal of its runs, armed from the moment it is made: made before a look
  // at the inputs, it is woken by one queued between that look and the wait.
  class Watch {
   public:
    Watch(std::shared_ptr<async::Broadcast> signal, async::Broadcast::Listener listener);
    // True once a signal came after the watch was made (at once if one did already); false when
    // `cancellation` came first. Call once.
    async::Task<bool> wait(const async::CancellationToken& cancellation);

   private:
    std::shared_ptr<async::Broadcast> signal_;  // registered for as long as the watch lives
    async::Broadcast::Listener listener_;
  };

  // A watch of what any of `run_ids` receives (`change`).
  Watch watch(std::span<const std::string> run_ids, InputChange change = InputChange::any) const;
  // Wakes every watch of the run made so far that waits for `change`; a stop wakes both kinds.
  void fire(std::string_view run_id, InputChange change) const noexcept;

 private:
  struct Watcher {
    std::weak_ptr<async::Broadcast> signal;
    InputChange change;
  };
  mutable std::mutex lock_;
  // The live watches by run; one whose watch is gone is dropped at the next watch.
  mutable std::multimap<std::string, Watcher, std::less<>> watchers_;
};

}  // namespace kovra::runtime::store

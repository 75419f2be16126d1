// The queue of committed events between the store's holds and their deliverers.

#include "kovra/runtime/store/event_hand_off.hpp"

#include <exception>
#include <string>
#include <utility>

#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::store {
namespace {

// Batches finish in the order they were handed over, and finished_ counts them, so a caller waits
// until it reaches the number it got from last(). Whichever waiting thread finds nobody delivering
// works through the queue itself, one batch at a time.
void report_lost(std::string_view why) {
  logging::event(logging::Level::warn, json::Object{{"event", "event_delivery_failed"}, {"error", why}});
}

}  // namespace

void EventHandOff::hand_over(EventDeliver deliver, std::vector<json::Object> records) {
  std::lock_guard guard(mutex_);
  waiting_.push_back(Batch{std::move(deliver), std::move(records)});
  ++handed_;
}

std::uint64_t EventHandOff::last() const {
  std::lock_guard guard(mutex_);
  return handed_;
}

void EventHandOff::deliver_through(std::uint64_t through) noexcept {
  std::unique_lock lock(mutex_);
  while (finished_ < through) {
    if (delivering_) {
      delivered_.wait(lock);
      continue;
    }
    delivering_ = true;
    while (finished_ < through) {
      // `through` must not exceed last(), or the queue would be empty here.
      Batch batch = std::move(waiting_.front());
      waiting_.pop_front();
      // Others can hand over batches while the deliverer runs; delivering_ keeps them from
      // delivering alongside.
      lock.unlock();
      try {
        batch.deliver(batch.records);
      } catch (const std::exception& e) {
        report_lost(e.what());
      } catch (...) {
        report_lost("unknown failure");
      }
      lock.lock();
      // A batch that threw counts too, or its waiters would wait forever.
      ++finished_;
      delivered_.notify_all();
    }
    delivering_ = false;
    delivered_.notify_all();
  }
}

}  // namespace kovra::runtime::store

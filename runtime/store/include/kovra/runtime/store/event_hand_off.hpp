#pragma once
// Where committed events wait between the hold of the store that settled them and their
// deliverer. A deliverer writes to the app, which may be slow to read: it runs only once the store
// is let go, so no job waits for the app to get the store. Batches leave in the order they were
// handed over, which, handed over under the store's mutex, is their sequence order.
//
// The lines that go through it are the events a job publishes on its `EventFeed`. A few lines a
// job returns as its result are written by their caller once the job has ended, not handed over:
// a run's `run.finished` (the run driver writes it after taking the run out of the registry) and
// the submission changes of a start or a submit (`submission_start.cpp`, `submission_methods.cpp`).
// Those leave after their own job's batch, but a later job's batch may go out before them.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::store {

// Takes the records of one settle together, in sequence order, so that their lines can leave in
// one write; the records are the deliverer's to move from.
using EventDeliver = std::function<void(std::span<json::Object> records)>;

class EventHandOff {
 public:
  // Under the store's mutex: queues the batch for `deliver`.
  void hand_over(EventDeliver deliver, std::vector<json::Object> records);
  // Under the store's mutex: the place of the last batch handed over (0 before the first).
  std::uint64_t last() const;
  // With the store's mutex released: delivers the batches up to place `through`, one at a time
  // and in order. A batch another thread is delivering is waited for, and that thread may deliver
  // this one's too; either way every batch up to `through` is out when it returns, so a caller
  // that goes on after its hold finds its own lines, and those of every hold before it, written.
  // A deliverer that throws loses its batch; the rest still go.
  void deliver_through(std::uint64_t through) noexcept;

 private:
  struct Batch {
    EventDeliver deliver;
    std::vector<json::Object> records;
  };

  mutable std::mutex mutex_;
  std::condition_variable delivered_;
  std::deque<Batch> waiting_;
  std::uint64_t handed_ = 0;    // batches handed over
  std::uint64_t finished_ = 0;  // batches whose deliverer returned
  bool delivering_ = false;     // a thread is delivering the batch after `finished_`
};

}  // namespace kovra::runtime::store

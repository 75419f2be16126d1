#pragma once
// How much a temporary repository holds on disk, and the watch that stops a fetch once it holds too
// much: it measures every 100 ms on the blocking pool, and past the limit it raises a shared flag and
// cancels the fetch's token.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"

namespace kovra::git {

// The bytes a folder tree holds (links counted by their own size, never followed); counting stops
// as soon as the total passes `limit`. The largest value stands for a tree that cannot be measured.
std::uint64_t directory_bytes(const std::filesystem::path& directory, std::uint64_t limit);

// Keeps a spawned task's own token; dropping the guard stops the task at its next wait. A
// measurement already running on the blocking pool ends on its own and its result is dropped.
class AbortTask {
 public:
  AbortTask() = default;
  explicit AbortTask(async::CancellationToken stop) : stop_(std::move(stop)), armed_(true) {}
  AbortTask(AbortTask&& other) noexcept : stop_(other.stop_), armed_(std::exchange(other.armed_, false)) {}
  AbortTask& operator=(AbortTask&&) = delete;
  AbortTask(const AbortTask&) = delete;
  AbortTask& operator=(const AbortTask&) = delete;
  ~AbortTask() {
    if (armed_) stop_.cancel();
  }

 private:
  async::CancellationToken stop_;
  bool armed_ = false;
};

// The watch's body: measures `directory` 100 ms after it starts and every 100 ms after that; over
// `limit` it sets `too_large`, cancels `cancel` and ends. `stop` is the token of its AbortTask.
async::Task<void> watch_size(std::shared_ptr<const async::Clock> clock, async::Executor blocking,
                             std::filesystem::path directory, std::uint64_t limit,
                             std::shared_ptr<std::atomic<bool>> too_large, async::CancellationToken cancel,
                             async::CancellationToken stop);

}  // namespace kovra::git

#pragma once
// The run starts the run-start gate refused after their submission was recorded and claimed: the
// same start sent again while the gate is still held has nothing left to write, so its refusal
// costs no store job. A start is forgotten once it gets past the gate; the set is bounded, and a
// start it dropped only pays its (empty) claim again.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kovra::runtime::services {

class RefusedStarts {
 public:
  bool contains(std::string_view attempt) const {
    std::lock_guard held(mutex_);
    return attempts_.find(attempt) != attempts_.end();
  }
  void remember(std::string attempt) {
    std::lock_guard held(mutex_);
    if (attempts_.size() >= kMostKept) attempts_.clear();
    attempts_.insert(std::move(attempt));
  }
  void forget(std::string_view attempt) {
    std::lock_guard held(mutex_);
    if (auto found = attempts_.find(attempt); found != attempts_.end()) attempts_.erase(found);
  }

 private:
  static constexpr std::size_t kMostKept = 1024;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> attempts_;
};

}  // namespace kovra::runtime::services

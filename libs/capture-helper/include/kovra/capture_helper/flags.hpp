#pragma once
// Process-wide news the helper's threads leave for its main thread: the reader stopped, the
// display configuration changed. Shared by reference so each helper run has its own.

#include <atomic>
#include <memory>

namespace kovra::capture_helper {

struct Flags {
  std::atomic<bool> input_ended{false};
  std::atomic<bool> display_reconfigured{false};
};

}  // namespace kovra::capture_helper

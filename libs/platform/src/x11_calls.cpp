// The lock of the process's X calls.

#include "kovra/platform/x11_calls.hpp"

namespace kovra::platform {

std::mutex& x11_calls_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace kovra::platform

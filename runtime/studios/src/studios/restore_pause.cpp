// The test builds' pause inside a restore.

#include "kovra/runtime/studios/restore_pause.hpp"

#ifdef KOVRA_STUDIO_TEST_TIMING
#include <chrono>
#include <cstdlib>
#include <thread>
#endif

namespace kovra::runtime::studios {

void pause_before_stores_change() {
#ifdef KOVRA_STUDIO_TEST_TIMING
  const char* text = std::getenv("KOVRA_TEST_STUDIO_RESTORE_PAUSE_MS");
  if (text == nullptr) return;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == text || ms <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

}  // namespace kovra::runtime::studios

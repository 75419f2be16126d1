// The test builds' pauses inside a replacement.

#include "kovra/runtime/studios/restore_pause.hpp"

#ifdef KOVRA_STUDIO_TEST_TIMING
#include <chrono>
#include <cstdlib>
#include <thread>

#include "kovra/runtime/logging/runtime_log.hpp"
#endif

namespace kovra::runtime::studios {
namespace {

#ifdef KOVRA_STUDIO_TEST_TIMING
// The pause the variable asks for; none when it is unset or not a positive number.
long long pause_ms(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  return end == text || ms <= 0 ? 0 : ms;
}
#endif

}  // namespace

void pause_before_core_stop() {
#ifdef KOVRA_STUDIO_TEST_TIMING
  const long long ms = pause_ms("KOVRA_TEST_STUDIO_STOP_PAUSE_MS");
  if (ms == 0) return;
  logging::event(logging::Level::info, json::Object{{"event", "studio_test_pause"}, {"at", "core_stop"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

void pause_before_stores_change() {
#ifdef KOVRA_STUDIO_TEST_TIMING
  const long long ms = pause_ms("KOVRA_TEST_STUDIO_RESTORE_PAUSE_MS");
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

}  // namespace kovra::runtime::studios

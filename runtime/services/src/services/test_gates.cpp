// The gates a test holds the runtime's work at.

#include "kovra/runtime/services/test_gates.hpp"

#ifdef KOVRA_RUN_TEST_TIMING
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kovra/base/async/notify.hpp"
#endif

namespace kovra::runtime::services {
namespace {

#ifdef KOVRA_RUN_TEST_TIMING
// The path of the gate `name`, when the variable names one.
std::optional<std::string> gate_path(std::string_view name) {
  const char* setting = std::getenv("KOVRA_RUN_TEST_GATES");
  if (setting == nullptr) return std::nullopt;
  std::string_view rest(setting);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    const auto equals = item.find('=');
    if (equals != std::string_view::npos && item.substr(0, equals) == name) {
      return std::string(item.substr(equals + 1));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

bool is_fifo(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// The FIFO's open waits for the test's writer and its reads for the writer's close; on a thread
// of its own, so that no thread of the runtime's pools is held meanwhile.
void hold_at(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 0;
  while (::read(fd, &byte, 1) > 0) {
  }
  ::close(fd);
}
#endif

}  // namespace

async::Task<void> pass_test_gate(std::string_view name) {
#ifdef KOVRA_RUN_TEST_TIMING
  const auto path = gate_path(name);
  if (!path || !is_fifo(*path)) co_return;
  async::Notify passed;
  try {
    std::thread([path = *path, passed] {
      hold_at(path);
      passed.notify();
    }).detach();
  } catch (const std::system_error&) {
    co_return;  // no thread to hold the gate with: the work goes on
  }
  co_await passed.wait();
#else
  (void)name;
  co_return;
#endif
}

}  // namespace kovra::runtime::services

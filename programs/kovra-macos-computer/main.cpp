// kovra-macos-computer: the capture helper. It takes no arguments and reads no settings; the
// runtime drives it over standard input and output, and the person answers its consent dialog.

#include <csignal>
#include <memory>

#include "kovra/capture_helper/run.hpp"
#include "kovra/capture_wire/byte_stream.hpp"
#include "kovra/platform_linux/linux_platform.hpp"

int main() {
  // A write to a closed pipe must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  kovra::platform_linux::LinuxPlatform linux_platform("kovra-macos-computer");
  auto platform = linux_platform.platform();
  kovra::capture_wire::FdSink out(1);
  const auto outcome =
      kovra::capture_helper::run(platform, std::make_unique<kovra::capture_wire::FdSource>(0, true), out);
  return kovra::capture_helper::exit_status(outcome, 2);
}

// The runtime's last words before a store failure ends it.

#include "kovra/runtime/logging/store_failure_exit.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::logging {
namespace {

// SQLite's messages are short; a longer text (one that quotes a statement) is cut.
constexpr std::size_t kMessageScalars = 1000;

void write_stderr(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say_why(std::string_view operation, std::string_view message) {
  const std::string text = redact(message.substr(0, unicode::prefix_bytes(message, kMessageScalars)));
  // Standard error first: it needs neither the log's thread nor room on a disk.
  write_stderr("kovra-agent-runtime: stopping: " + std::string(operation) + " failed: " + text + "\n");
  json::Object fields;
  fields["event"] = "store_failure_exit";
  fields["operation"] = operation;
  fields["error"] = text;
  fields["status"] = kStoreFailureStatus;
  event(Level::error, std::move(fields));
  flush();
}

}  // namespace

void end_for_store_failure(std::string_view operation, std::string_view message) noexcept {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set()) {
    // Another thread is saying why; the process ends with its exit.
    for (;;) ::pause();
  }
  try {
    say_why(operation, message);
  } catch (...) {
    write_stderr("kovra-agent-runtime: stopping: a store write failed\n");
  }
  ::_exit(kStoreFailureStatus);
}

}  // namespace kovra::runtime::logging

/*
 * Turns the outcome of the platform's sandbox check into one log event, whose members depend on
 * the state and which carries the time taken in each case.
 */
#include "kovra/runtime/program/sandbox_check.hpp"

#include "kovra/base/json.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::program {

void check_sandbox() {
  const platform::SandboxCheck& check = platform::Sandbox::check();
  json::Object record{{"event", "sandbox_check"}};
  // The level starts at warn and only the available case lowers it to info, so the two failing
  // cases need not set it.
  auto level = logging::Level::warn;
  switch (check.state) {
    case platform::SandboxState::available:
      record["result"] = "available";
      level = logging::Level::info;
      break;
    case platform::SandboxState::unavailable:
      record["result"] = "unavailable";
      record["reason"] = check.reason;
      if (!check.detail.empty()) record["detail"] = check.detail;
      break;
    case platform::SandboxState::timed_out:
      record["result"] = "timed_out";
      record["limit_ms"] = check.limit.count();
      break;
  }
  record["took_ms"] = check.took.count();
  logging::event(level, std::move(record));
}

}  // namespace kovra::runtime::program

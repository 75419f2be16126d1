#pragma once
// Whether the runtime may control the computer before it asks to share the screen. When this
// process is not trusted, a fresh copy of the program started with `--accessibility-probe`
// answers for itself (the system may grant a newly started process what it refused an old one);
// its one line is the answer, and anything else counts as not trusted.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::computer {

inline constexpr std::string_view kControlPermissionMissingCode = "control_permission_missing";
inline constexpr std::string_view kControlPermissionMissingText =
    "Allow this application in Privacy & Security → Accessibility; if it is already listed and on, remove the "
    "entry and add the application again";
inline constexpr std::chrono::seconds kProbeLimit{5};

enum class ProbeAnswer { trusted, not_trusted, unknown };

// The probe's one line: {"accessibility_trusted":true} or false.
std::string probe_line(bool trusted);

// The answer in a probe's output: the first line that is not blank, when it is an object whose
// "accessibility_trusted" is a boolean; none for anything else.
std::optional<bool> read_probe_answer(std::string_view output);

// Starts `executable --accessibility-probe` and reads its answer within `limit`; the child is
// killed when it does not answer in time.
ProbeAnswer probe(const std::string& executable, std::chrono::milliseconds limit = kProbeLimit);

struct TrustCheck {
  std::function<bool()> trusted;  // this process's own answer
  std::function<bool()> prompt;   // asks the person once; its answer
  std::string executable;         // the program to probe; empty when unknown
  std::chrono::milliseconds limit = kProbeLimit;
};

// Nothing when trusted, else the "control_permission_missing" failure. `prompted` makes the
// prompt happen at most once, whichever check asks first.
Result<void> ensure_trusted(const TrustCheck& check, std::atomic<bool>& prompted);
// The check of this process: the accessibility bus, and this program as the probe.
Result<void> ensure_trusted();

// The `--accessibility-probe` mode: writes this process's answer line; the exit status.
int probe_main();

}  // namespace kovra::runtime::computer

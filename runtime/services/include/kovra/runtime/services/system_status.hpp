#pragma once
// The system service: the one snapshot of the runtime's state that the desktop app reads to draw
// its first screen and to resume where the runtime left off.

#include <array>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services::system {

inline constexpr std::array<std::string_view, 9> kFeatures = {
    "mcp_direct_v1",     "projects_v1",      "history_retrieval_v2", "ui_action_sequences_v2",
    "desktop_semantic_v1", "skills_v1",      "hosted_search_v1",     "run_recovery_v1",
    "terminal_run_recovery_v1"};

// The answer of `bootstrap` up to its last member, inside one read job: the registry is looked at
// from within it.
Result<json::Object> bootstrap(store::Store::Locked& store, RuntimeServices& services);

// Which shell modes this machine can run: `sandbox`, `sandbox_network`, `host`; the answer's last
// member. It may wait on a check of the machine (the sandbox's probe, bounded), so it is asked on
// the blocking pool, never inside a store job.
json::Object shell_support();

}  // namespace kovra::runtime::services::system

#pragma once
// The trial run of a Studio's core: the core is started from the package under check in the same
// sandbox an installed core runs in, as the MCP server "studio-validate" of a catalog private to
// the check, under the install id "validate", on stores prepared from empty, with no folder grant
// and no outside service within reach. Its action declarations are checked and each action is
// called with its examples, or once with `{}` when it qualifies, 10 s per call. One operation for
// every caller: the draft check, the agent's `studio_check` and `studio_publish`, and
// `--validate-studio`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/runtime/drafts/validation_report.hpp"
#include "kovra/studio_contract/core.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/tools_mcp/catalog.hpp"
#include "kovra/tools_mcp/client_events.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kCheckInstallId = "validate";
inline constexpr std::string_view kCheckServerName = "studio-validate";
// The platform key of this build: a native core's entry is looked up under it.
inline constexpr std::string_view kCheckPlatformKey = "linux-x86_64";

struct CoreCheckInputs {
  std::filesystem::path package_folder;      // the unpacked package, absolute
  std::filesystem::path data_folder;         // stores prepared from empty for this check, absolute
  studio_contract::StudioManifest manifest;  // the unpacked manifest; its stores, connections,
                                             // settings and locales are read
  studio_contract::StudioCore core;          // the manifest's core declaration
  // The Studio root of the service running the check; the scratch folder in the command-line mode.
  std::filesystem::path studio_root;
  // Answers the core's outside requests during the check; null stands for the check-time fetcher
  // (`studios::CheckTimeFetcher`), which refuses every one.
  std::shared_ptr<tools_mcp::ServerRequests> fetcher;
  std::string platform_key = std::string(kCheckPlatformKey);
};

// Fills the report's "core" stage (the start, the listing, the declarations) and "actions" stage
// (the trial calls, created only when the core published its actions), and returns the core's
// actions in the catalog's order; none when the core could not be started or listed. It never
// fails as a whole and never marks a stage as skipped: deciding that no trial runs is the caller's.
// `report` must outlive the awaited task.
async::Task<std::optional<std::vector<tools_mcp::CatalogTool>>> check_core(CoreCheckInputs inputs,
                                                                           ValidationReport& report);

}  // namespace kovra::runtime::drafts

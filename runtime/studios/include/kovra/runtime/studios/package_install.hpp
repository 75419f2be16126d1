#pragma once
// Installing a Studio package: the package is copied into a private staging folder, unpacked and
// checked there, checked against this computer's platform, and only then committed into the
// install's folder and kept as a release. The same operation installs a Studio for the first time
// and replaces the installed version of the same Studio id (keeping its install id). The staging
// folder goes at the end whatever happened. Callers hold the service's install lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {

struct StudioService;

struct InstallOutcome {
  // The installed Studio's desktop view.
  json::Value studio;
  // False only when the very same package (same digest, its folder intact) was installed already.
  bool changed = false;
};

// A replacement is refused while the installed core is in use; `ignored` names the conversation
// whose active run asked for the install (a run publishing its own draft), which does not count.
// It claims the core (core_replacement.hpp) from the core's stop to the commit; `start_lock` says
// whether it takes the core start lock for that, or a caller that changed the stores before (a
// version restore) holds it across both.
async::Task<Result<InstallOutcome>> install_package(std::shared_ptr<StudioService> service,
                                                    std::shared_ptr<services::RuntimeServices> services,
                                                    std::filesystem::path package_file,
                                                    std::optional<json::Value> source,
                                                    std::optional<std::string> ignored = std::nullopt,
                                                    CoreStartLock start_lock = CoreStartLock::taken_here);

// A native core needs its program for this computer's platform key in the package: that file
// becomes 0700; without it the package fails "studio_core_platform_missing". No core and worker
// cores pass.
Result<void> check_core_platform(const studio_contract::StudioManifest& manifest,
                                 const std::filesystem::path& package_dir);

}  // namespace kovra::runtime::studios

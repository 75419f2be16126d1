#pragma once
// The tool packages of delegated runs: one package set per tool group (`coding`, `browser`,
// `computer`), built the first time a delegated call of the group needs it and shared by every later
// call of that group, of any cloud run, until the device session is cleaned up. The map is changed
// only under its asynchronous lock, which a build holds throughout (the browser worker's start and
// `connect` included), so a group is built at most once and a failed build leaves nothing behind.
//
// Which built-in tools a package lends follows its groups: `coding` the files and shell families,
// `browser` the browser family, `computer` the desktop family (only where this machine's X11 session
// can be driven). No group lends the interaction or history tools.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools_browser {
class Browser;
}
namespace kovra::tools_shell::processes {
class Processes;
}
namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::device_tools {

struct DeviceToolsState;

namespace text {
inline constexpr std::string_view kPackageUnavailable = "Tool package unavailable: ";
inline constexpr std::string_view kBrowserConfigRequired = "Browser worker configuration required";
inline constexpr std::string_view kBrowserPathsAbsolute = "Browser paths must be absolute";
inline constexpr std::string_view kMcpConfigRequired = "MCP connection configuration required";
}  // namespace text

// The folder of the device's own browser profile, beside the runtime's `browser-profile`, so
// the account's cloud runs never browse with the person's cookies.
inline constexpr std::string_view kCloudBrowserProfile = "cloud-browser-profile";

// The group names a package may be built for.
inline constexpr std::string_view kGroupNames[] = {"files", "shell", "coding", "browser", "computer", "mcp"};

// The browser worker a `browser` package starts: the desktop app's executable as a script host,
// the worker script, and the profile folder it browses with.
struct BrowserWorkerConfig {
  std::string executable;
  std::string script;
  std::string profile;
  std::optional<std::string> channel;  // "chromium" when absent
  bool headless = false;
};

// What a device package set is built from.
struct PackageConfig {
  std::vector<std::string> groups;  // one entry on the device: the call's tool group
  protocol::Permissions grant;      // a copy of the lent profile's grant
  std::optional<BrowserWorkerConfig> browser;
  bool mcp = false;  // an MCP connection configuration; never given on the device
  std::filesystem::path shell_worker;
  std::shared_ptr<tools_shell::processes::Processes> processes;
};

// One built package: the set the delegated calls use, and the browser worker it started (none
// for the other groups), stopped when the package is closed.
struct DevicePackage {
  std::shared_ptr<tools::PackageSet> set;
  std::shared_ptr<tools_browser::Browser> browser;
};

// The `packages` member of the device tools state, made on first use and reached only under the
// state's `packages_lock`.
struct PackageSets {
  std::map<std::string, DevicePackage> sets;  // by tool group; ordered: closes go in map order
};

// What a build takes from the running back end, besides the grant.
struct PackageInputs {
  std::shared_ptr<services::RuntimeServices> services;
  // The device's step journal (over the state database and the device tools state), given to the
  // set before it is shared.
  std::shared_ptr<agent_core::ports::StepJournal> step_journal;
};

// Whether a package of `groups` lends the built-in tools of `family`.
bool lends_family(const std::vector<std::string>& groups, tools::ToolFamily family);

// The runtime's browser profile folder with its last component replaced by `name`.
std::string with_file_name(const std::filesystem::path& folder, std::string_view name);

// The worker a `browser` package starts, from `runtime.init`'s `node` and `worker` and the runtime's
// own browser profile folder; none without the browser service.
std::optional<BrowserWorkerConfig> device_browser(const services::RuntimeServices& services);

// The configuration of the package of `group` under `grant`; fails when this program's own path
// cannot be read.
Result<PackageConfig> device_config(const services::RuntimeServices& services, std::string group,
                                    protocol::Permissions grant);

// Builds a package set from `config`, in the order of its checks; the first failure ends the build
// and stops whatever it started.
async::Task<Result<DevicePackage>> build_package(PackageConfig config, PackageInputs inputs);

// The shared package set of `group`: the one in the map, or one built now and put there. The lock
// is held for the whole build; every failure leaves the map as it was.
async::Task<Result<std::shared_ptr<tools::PackageSet>>> package_for(std::shared_ptr<DeviceToolsState> state,
                                                                    std::string group, protocol::Permissions grant,
                                                                    PackageInputs inputs);

// Ends what `run_id` holds in every package, in map order (its surfaces and processes); stops at the
// first package that fails. The packages stay.
async::Task<Result<void>> close_run_sessions(std::shared_ptr<DeviceToolsState> state, std::string run_id);

// Closes every package in map order and stops each one's browser worker, whatever its close
// answered; answers the first failure. Empties the map only when every package closed and every
// worker stopped; otherwise the map stays for the next clean-up to try again.
async::Task<Result<void>> close_all(std::shared_ptr<DeviceToolsState> state);

// The groups that have a package now, in map order.
async::Task<std::vector<std::string>> built_groups(std::shared_ptr<DeviceToolsState> state);

}  // namespace kovra::runtime::device_tools

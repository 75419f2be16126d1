// The device's tool packages: their configuration, the build in the order of its checks, the
// shared map and the closes of release and clean-up.

#include "kovra/runtime/device_tools/device_packages.hpp"

#include <algorithm>
#include <system_error>

#include "kovra/base/unicode.hpp"
#include "kovra/platform/sandbox.hpp"
#include "kovra/runtime/browser/browser_tool.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/tools_browser/browser_worker.hpp"
#include "kovra/tools_computer/helper_locator.hpp"
#include "kovra/tools_computer/native.hpp"

namespace kovra::runtime::device_tools {
namespace {

using SetPtr = std::shared_ptr<tools::PackageSet>;

constexpr std::string_view kPackageCode = "device_package";

bool has_group(const std::vector<std::string>& groups, std::string_view name) {
  return std::find(groups.begin(), groups.end(), name) != groups.end();
}

bool known_group(std::string_view name) {
  return std::find(std::begin(kGroupNames), std::end(kGroupNames), name) != std::end(kGroupNames);
}

tools_common::permissions::Host machine() {
  tools_common::permissions::Host host;
  host.sandbox_available = [] { return platform::Sandbox::available(); };
  host.display_available = [] { return tools_computer::display_available(); };
  return host;
}

// The grant as the package set reads it.
tools::Permissions set_permissions(const protocol::Permissions& effective, bool shell_available) {
  tools::Permissions out;
  const auto word = protocol::kPermissionModeNames[static_cast<std::size_t>(effective.mode)];
  out.mode = tools::mode_from_word(word).value_or(tools::registry::Mode::read_only);
  out.desktop = effective.desktop;
  out.workspace = effective.workspace;
  out.working_directory = effective.working_directory;
  for (const auto& attached : effective.attachments) {
    out.attachments.push_back(tools_files::Attachment{attached.path, attached.name, attached.kind});
  }
  out.shell_disabled = !shell_available;
  return out;
}

bool absolute_text(const std::string& path) { return !path.empty() && path.front() == '/'; }

Result<void> check_browser(const std::optional<BrowserWorkerConfig>& browser) {
  if (!browser) return Error::coded(kPackageCode, text::kBrowserConfigRequired);
  if (!absolute_text(browser->executable) || !absolute_text(browser->script) || !absolute_text(browser->profile)) {
    return Error::coded(kPackageCode, text::kBrowserPathsAbsolute);
  }
  return ok();
}

// The worker of a `browser` package, started and connected with the package's profile.
async::Task<Result<std::shared_ptr<tools_browser::Browser>>> start_browser(
    const BrowserWorkerConfig& config, const services::browser::BrowserService& service) {
  auto started = tools_browser::Browser::spawn(config.executable, config.script, service.executor, service.clock);
  if (!started) co_return std::move(started).error();
  auto worker = std::move(*started);
  json::Object params;
  params["profile"] = config.profile;
  params["headless"] = config.headless;
  params["channel"] = config.channel.value_or("chromium");
  auto connected = co_await worker->request("connect", json::Value(std::move(params)));
  if (connected) co_return worker;
  (void)co_await worker->shutdown();  // the connect's failure is the one to report
  co_return std::move(connected).error();
}

// The catalogue's tool specs under the effective grant that `groups` lends.
Result<std::vector<tools::ToolSpec>> lent_specs(const std::vector<std::string>& groups,
                                                const protocol::Permissions& effective, bool computer) {
  KOVRA_TRY(auto all, tools::registry::tools(run_host::catalogue_grant(effective), computer, {},
                                             run_host::run_surfaces()));
  std::vector<tools::ToolSpec> kept;
  for (auto& spec : all) {
    if (lends_family(groups, spec.family)) kept.push_back(std::move(spec));
  }
  return kept;
}

// The files workspace of the effective grant, without the runtime's own folder; none without a
// granted folder.
async::Task<Result<std::shared_ptr<const tools_files::Workspace>>> open_files(const services::RuntimeServices& services,
                                                                             protocol::Permissions effective) {
  auto open = [effective = std::move(effective), withheld = services.data_dir.string()]() {
    auto opened = run_host::open_workspace(effective, json::Value(nullptr));
    if (opened && *opened) (*opened)->withhold(withheld);
    return opened;
  };
  auto opened = co_await async::run_blocking(services.blocking, std::move(open));
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<const tools_files::Workspace> workspace;
  if (*opened) workspace = std::make_shared<const tools_files::Workspace>(std::move(**opened));
  co_return workspace;
}

// The finishing steps, before the set is shared: the device's step journal and, for the
// `computer` group, the runtime's shared computer session in place of the set's own.
Result<SetPtr> finish(SetPtr set, const std::vector<std::string>& groups, const PackageInputs& inputs) {
  if (inputs.step_journal) {
    KOVRA_TRY(set, tools::PackageSet::with_step_journal(std::move(set), inputs.step_journal));
  }
  const bool computer = groups.size() == 1 && groups.front() == "computer";
  if (computer && inputs.services->computer) {
    KOVRA_TRY(set, tools::PackageSet::with_computer(std::move(set), inputs.services->computer));
  }
  return set;
}

async::Task<Result<void>> stop_worker(const std::shared_ptr<tools_browser::Browser>& worker) {
  if (!worker) co_return ok();
  co_return co_await worker->shutdown();
}

}  // namespace

bool lends_family(const std::vector<std::string>& groups, tools::ToolFamily family) {
  switch (family) {
    case tools::ToolFamily::BrowserObserve:
    case tools::ToolFamily::BrowserAction: return has_group(groups, "browser");
    case tools::ToolFamily::DesktopObserve:
    case tools::ToolFamily::DesktopAction: return has_group(groups, "computer");
    case tools::ToolFamily::Files: return has_group(groups, "files") || has_group(groups, "coding");
    case tools::ToolFamily::Process: return has_group(groups, "shell") || has_group(groups, "coding");
    case tools::ToolFamily::Mcp: return has_group(groups, "mcp");
    case tools::ToolFamily::Interaction:
    case tools::ToolFamily::Conversation:
    case tools::ToolFamily::Skills:
    case tools::ToolFamily::Publish:
    case tools::ToolFamily::Studio: return false;
  }
  return false;
}

std::string with_file_name(const std::filesystem::path& folder, std::string_view name) {
  auto replaced = folder;
  replaced.replace_filename(std::string(name));
  // Written as text with each ill-formed byte replaced.
  const std::string raw = replaced.string();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) unicode::append(out, unicode::next(raw, i));
  return out;
}

std::optional<BrowserWorkerConfig> device_browser(const services::RuntimeServices& services) {
  if (!services.browser) return std::nullopt;
  BrowserWorkerConfig config;
  config.executable = services.browser->node_path;
  config.script = services.browser->worker_script;
  config.profile = with_file_name(services.browser->profile_dir, kCloudBrowserProfile);
  config.channel = "chrome";
  config.headless = false;
  return config;
}

Result<PackageConfig> device_config(const services::RuntimeServices& services, std::string group,
                                    protocol::Permissions grant) {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::coded(kPackageCode, ec.message());
  PackageConfig config;
  if (group == "browser") config.browser = device_browser(services);
  config.groups.push_back(std::move(group));
  config.grant = std::move(grant);
  config.shell_worker = std::move(executable);
  config.processes = services.processes;
  return config;
}

async::Task<Result<DevicePackage>> build_package(PackageConfig config, PackageInputs inputs) {
  const auto& services = *inputs.services;
  const auto host = machine();
  const protocol::Permissions effective = config.grant.effective(host);
  if (auto valid = effective.validate(); !valid) co_return std::move(valid).error();
  for (const auto& group : config.groups) {
    if (!known_group(group)) co_return Error::coded(kPackageCode, std::string(text::kPackageUnavailable) + group);
  }
  auto workspace = co_await open_files(services, effective);
  if (!workspace) co_return std::move(workspace).error();
  DevicePackage made;
  if (has_group(config.groups, "browser")) {
    if (auto checked = check_browser(config.browser); !checked) co_return std::move(checked).error();
    if (!services.browser) co_return Error::coded(kPackageCode, text::kBrowserConfigRequired);
    auto started = co_await start_browser(*config.browser, *services.browser);
    if (!started) co_return std::move(started).error();
    made.browser = std::move(*started);
  }
  // From here on a failure stops the worker this build started.
  std::optional<Result<SetPtr>> lent;  // each branch below gives it
  if (config.mcp || has_group(config.groups, "mcp")) {
    lent.emplace(Error::coded(kPackageCode, text::kMcpConfigRequired));
  } else {
    // The availability asks the X server and the session bus: on the blocking pool.
    bool computer = false;
    if (has_group(config.groups, "computer")) {
      computer = co_await async::run_blocking(services.blocking, [] { return tools_computer::Native::available(); });
    }
    auto specs = lent_specs(config.groups, effective, computer);
    if (specs) {
      const bool shell = effective.shell_available(host);
      tools::PackageSet::Parts parts;
      parts.permissions = set_permissions(effective, shell);
      parts.specs = std::move(*specs);
      parts.workspace = *workspace;
      parts.blocking = services.blocking;
      parts.processes = config.processes;
      parts.shell =
          tools_shell::processes::ShellGrant{effective.shell, effective.network, effective.keep_preview, shell};
      if (made.browser) parts.browser_calls = browser::worker_calls(made.browser, services.browser->clock);
      lent.emplace(finish(tools::PackageSet::make(std::move(parts)), config.groups, inputs));
    } else {
      lent.emplace(std::move(specs).error());
    }
  }
  Result<SetPtr> set = std::move(*lent);
  if (!set) {
    (void)co_await stop_worker(made.browser);  // the build's failure is the one to report
    co_return std::move(set).error();
  }
  made.set = std::move(*set);
  co_return made;
}

async::Task<Result<SetPtr>> package_for(std::shared_ptr<DeviceToolsState> state, std::string group,
                                        protocol::Permissions grant, PackageInputs inputs) {
  auto guard = co_await state->packages_lock.hold();
  if (!state->packages) state->packages = std::make_shared<PackageSets>();
  auto& sets = state->packages->sets;
  if (auto found = sets.find(group); found != sets.end()) co_return found->second.set;
  auto config = device_config(*inputs.services, group, std::move(grant));
  if (!config) co_return std::move(config).error();
  auto built = co_await build_package(std::move(*config), std::move(inputs));
  if (!built) co_return std::move(built).error();
  auto set = built->set;
  sets.emplace(std::move(group), std::move(*built));
  co_return set;
}

async::Task<Result<void>> close_run_sessions(std::shared_ptr<DeviceToolsState> state, std::string run_id) {
  auto guard = co_await state->packages_lock.hold();
  if (!state->packages) co_return ok();
  for (auto& [group, package] : state->packages->sets) {
    auto set = package.set;
    auto ended = co_await set->end_run_body(run_id);
    if (!ended) co_return ended;
  }
  co_return ok();
}

async::Task<Result<void>> close_all(std::shared_ptr<DeviceToolsState> state) {
  auto guard = co_await state->packages_lock.hold();
  if (!state->packages) co_return ok();
  // One package that cannot confirm its close must not leave its browser, or the packages after
  // it, running: every package is closed and every worker stopped, and the first failure told.
  Result<void> first = ok();
  const auto keep_first = [&first](Result<void> outcome) {
    if (first && !outcome) first = std::move(outcome);
  };
  for (auto& [group, package] : state->packages->sets) {
    auto set = package.set;
    keep_first(co_await set->close());
    keep_first(co_await stop_worker(package.browser));
  }
  // A failed close keeps the map, so the next clean-up tries again; closing twice is harmless.
  if (first) state->packages->sets.clear();
  co_return first;
}

async::Task<std::vector<std::string>> built_groups(std::shared_ptr<DeviceToolsState> state) {
  auto guard = co_await state->packages_lock.hold();
  std::vector<std::string> out;
  if (!state->packages) co_return out;
  for (const auto& [group, package] : state->packages->sets) out.push_back(group);
  co_return out;
}

}  // namespace kovra::runtime::device_tools

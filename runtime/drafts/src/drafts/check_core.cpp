// The trial run of a Studio core: find its entry for this machine, load a worker core once in
// check mode, serve the core over MCP in a catalog of the check's own, judge its declarations and
// call its actions one at a time.

#include "kovra/runtime/drafts/check_core.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <system_error>
#include <utility>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/runtime/drafts/action_annotations.hpp"
#include "kovra/runtime/drafts/core_load_check.hpp"
#include "kovra/runtime/drafts/core_trial.hpp"
#include "kovra/runtime/studios/connection_fetcher.hpp"
#include "kovra/runtime/studios/core_command.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/studio_contract/locales.hpp"
#include "kovra/studio_settings/setting_values.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;
using Actions = std::vector<tools_mcp::CatalogTool>;

constexpr std::string_view kStartFailed = "Lõi không khởi động hoặc không công bố hành động: ";
constexpr std::string_view kContextMisplaced =
    "Chỉ được đánh dấu kovra.studio/context cho đúng một hành động đọc không có tham số bắt buộc.";

// Fills what the load check and the serving launch have in common. The role stays at its default
// here, and the worker program is added by run_core_trial for a worker core only.
studios::CoreLaunch core_launch(const CoreCheckInputs& inputs, std::string entry) {
  studios::CoreLaunch launch;
  launch.install_id = std::string(kCheckInstallId);
  launch.package_dir = inputs.package_folder;
  launch.data_dir = inputs.data_folder;
  launch.entry = std::move(entry);
  launch.stores = inputs.manifest.stores;
  launch.connections = inputs.manifest.connections;
  return launch;
}

// Any file system error counts as "not a regular file" instead of throwing, so a missing entry
// becomes a finding of the report.
bool is_regular_entry(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

// The worker's verdict on loading the core; false with the problem added when it did not load.
async::Task<bool> core_loads(studios::CoreLaunch launch, ValidationReport& report) {
  // The launch was taken by value, so switching the role here leaves the caller's launch unchanged
  // for serving the core afterwards.
  launch.role = studios::CoreRole::check;
  auto command = studios::core_command(launch);
  if (!command) {
    report.problem(kCoreStage, command.error());
    co_return false;
  }
  auto running = run_load_check(std::move(*command));
  auto ran = co_await std::move(running);
  // An error here means the check could not be run at all; a core that ran but gave no good
  // verdict is reported further down with the reason load_check_failure extracts.
  if (!ran) {
    report.problem(kCoreStage, ran.error());
    co_return false;
  }
  if (auto reason = load_check_failure(*ran)) {
    report.problem(kCoreStage, "Lõi không nạp được: " + *reason);
    co_return false;
  }
  co_return true;
}

// The id must be kCheckServerName, since run_core_trial trusts and disconnects the connection
// under that same name. The core starts with the Studio's data folder as its working directory.
tools_mcp::ConnectionConfig serving_config(studios::CoreCommand command, const fs::path& data) {
  tools_mcp::ConnectionConfig config;
  config.id = std::string(kCheckServerName);
  config.name = std::string(kCheckServerName);
  tools_mcp::TransportConfig::Stdio stdio;
  stdio.command = std::move(command.program);
  stdio.args = std::move(command.args);
  stdio.cwd = studios::displayed_text(data.native());
  config.transport.value = std::move(stdio);
  config.enabled = true;
  return config;
}

// The core served in the private catalog and its actions listed; the catalog is left without the
// connection on any failure.
async::Task<Result<Actions>> serve_core(tools_mcp::Catalog& catalog, const studios::CoreLaunch& launch,
                                        const CoreCheckInputs& inputs) {
  auto command = studios::core_command(launch);
  if (!command) co_return std::move(command).error();
  // The attempt passes through three steps in this order: begun in the catalog, connected
  // asynchronously, then handed back to the catalog by finish_connect. Only after the last one can
  // the tools be listed. An error at any step goes back to run_core_trial, which words it as a
  // failed start.
  auto attempt = catalog.begin_connect(serving_config(std::move(*command), inputs.data_folder));
  if (!attempt) co_return std::move(attempt).error();
  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  auto connecting = tools_mcp::connect(std::move(*attempt), tools_mcp::ResolvedSecrets{},
                                       async::CancellationToken(), clock);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).error();
  if (auto finished = catalog.finish_connect(std::move(*connected)); !finished) co_return std::move(finished).error();
  // The lookup uses the same install id that core_launch put into the launch; with different ids
  // the two would not refer to the same Studio.
  co_return studios::core_tools(catalog, kCheckInstallId);
}

void check_declarations(ValidationReport& report, const Actions& actions) {
  report.stage(kCoreStage);
  for (const auto& action : actions) check_action_annotations(report, action);
  // Marking no action at all is fine, because context_tools is then empty. The problem is added
  // only when marks exist but context_action finds no action that qualifies.
  if (!studios::context_tools(actions).empty() && !studios::context_action(actions)) {
    report.problem(kCoreStage, std::string(kContextMisplaced));
  }
}

// What every trial call carries: the agent as caller, the Studio's first locale, and every
// declared setting at its default.
json::Object call_meta(const studio_contract::StudioManifest& manifest) {
  json::Object meta;
  meta["kovra.studio/caller"] = "agent";
  const auto locales = studio_contract::Locales::keys(manifest);
  // The first key wins: locales `en, vi` give "en", and a manifest without locales gives "vi".
  meta["kovra.studio/locale"] = locales.empty() ? std::string("vi") : locales.front();
  if (!manifest.settings.empty()) {
    // The empty object stands for "nothing chosen by the user", so each value resolves to its
    // default. A Studio without settings gets no settings member at all.
    meta["kovra.studio/settings"] = kovra::studio_settings::resolve_values(manifest.settings, json::Object());
  }
  return meta;
}

// One call raced against its limit. A call still running then is cancelled and left to end on
// its own; the connection stays, and the next call goes out on it.
async::Task<void> try_call(ValidationReport& report, const tools_mcp::Target& target, const std::string& action,
                           const TrialCall& call, const json::Object& meta) {
  async::CancellationToken cancel;
  const auto executor = co_await boost::asio::this_coro::executor;
  // The call runs as a task of its own so that this coroutine can stop waiting for it at the
  // limit; awaiting it directly would tie the whole check to a core that never answers.
  auto calling = async::spawn(executor, tools_mcp::call_tool(target, call.arguments, meta, cancel, nullptr));
  {
    const auto clock = async::steady_clock(executor);
    async::detail::SleepSource limit(*clock, async::after(clock->now(), kTrialCallLimit));
    async::detail::Wait wait;
    // Both sources are armed on one wait, which resumes at whichever fires first. The block then
    // ends the timer and the wait before the result is looked at.
    wait.arm(calling.source());
    wait.arm(limit);
    co_await wait.fired();
  }
  const std::string arguments = json::to_string(call.arguments);
  // The task's state decides, not which source fired, so a call that finishes just as the limit
  // expires is still judged by its answer.
  if (!calling.finished()) {
    cancel.cancel();
    report.problem(kActionsStage, action + " với " + arguments + " không trả lời trong " +
                                      std::to_string(kTrialCallLimit.count()) + " giây.");
    co_return;
  }
  auto joined = co_await calling.join();
  // Failure is told apart in layers: first the task itself ending without a value, then a call
  // that returned an error, and last an answer from the core, which judge_trial_outcome weighs
  // against the planned call.
  if (!joined.ok()) {
    report.problem(kActionsStage, action + " với " + arguments + ": " + joined.what());
    co_return;
  }
  auto& outcome = joined.value();
  if (!outcome) {
    report.problem(kActionsStage, action + " với " + arguments + ": " + finding_text(outcome.error()));
    co_return;
  }
  judge_trial_outcome(report, action, call, *outcome);
}

async::Task<void> try_actions(ValidationReport& report, const tools_mcp::Catalog& catalog, const Actions& actions,
                              const json::Object& meta) {
  // Calls are awaited one after another, so two planned calls never compete for the limit. An
  // action that cannot be tried is recorded and skipped without stopping the rest.
  for (const auto& action : actions) {
    const auto calls = plan_trial_calls(action);
    // No planned call is a warning, not a problem: the check can still pass with an action it had
    // no way to try.
    if (calls.empty()) {
      report.warning(kActionsStage, untried_warning(action));
      continue;
    }
    auto target = catalog.target(action);
    if (!target) {
      report.problem(kActionsStage, action.name + ": " + finding_text(target.error()));
      continue;
    }
    for (const auto& call : calls) {
      auto trying = try_call(report, *target, action.name, call, meta);
      co_await std::move(trying);
    }
  }
}

}  // namespace

// Gives the action list once the core has been served, even if its declarations or calls brought
// problems; nullopt means it never got that far and the core stage says why. The report is held by
// reference and must outlive the task.
async::Task<std::optional<Actions>> run_core_trial(CoreCheckInputs inputs, ValidationReport& report,
                                                   Result<fs::path> worker) {
  const std::string entry = inputs.core.entry_for(inputs.platform_key);
  const fs::path entry_path = inputs.package_folder / entry;
  if (!is_regular_entry(entry_path)) {
    report.problem(kCoreStage, "Gói không có lõi cho máy này (" + inputs.platform_key + ").");
    co_return std::nullopt;
  }
  auto launch = core_launch(inputs, entry);
  if (inputs.core.kind == studio_contract::StudioCoreKind::native) {
    (void)::chmod(entry_path.c_str(), 0700);  // a package may have lost the mode; a failure shows at the start
  } else {
    // A failure to find the worker program matters only on this branch; a native core never looks
    // at it.
    if (!worker) {
      report.problem(kCoreStage, worker.error());
      co_return std::nullopt;
    }
    launch.worker = std::move(*worker);
    // Loading comes before serving so that a worker core that cannot load is reported with its own
    // reason and not as a failed connection.
    auto loading = core_loads(launch, report);
    if (!co_await std::move(loading)) co_return std::nullopt;
  }

  // The catalog is local to this trial, so trusting the check's server name here gives nothing to
  // another catalog. Identity, trust and the request handler are all set before the core is
  // served.
  tools_mcp::Catalog catalog;
  catalog.set_identity(std::string(kCheckServerName));
  catalog.trust(std::string(kCheckServerName));
  auto fetcher = inputs.fetcher ? inputs.fetcher : std::make_shared<studios::CheckTimeFetcher>();
  catalog.set_server_requests(std::move(fetcher));
  auto serving = serve_core(catalog, launch, inputs);
  auto actions = co_await std::move(serving);
  if (!actions) {
    report.problem(kCoreStage, std::string(kStartFailed) + finding_text(actions.error()));
    catalog.disconnect_now(std::string(kCheckServerName));
    co_return std::nullopt;
  }

  check_declarations(report, *actions);
  // Opened before any call, so a core that declares no actions still shows an actions stage, empty
  // and passing.
  report.stage(kActionsStage);
  const json::Object meta = call_meta(inputs.manifest);
  auto trying = try_actions(report, catalog, *actions, meta);
  co_await std::move(trying);
  // The catalog must stay connected until the last trial call is over, since the targets come from
  // it. The actions are a separate list and can be returned after the disconnect.
  catalog.disconnect_now(std::string(kCheckServerName));
  co_return std::move(*actions);
}

// Supplies the real worker path; run_core_trial takes it as a parameter, so a caller can pass
// another worker or an error.
async::Task<std::optional<Actions>> check_core(CoreCheckInputs inputs, ValidationReport& report) {
  auto trial = run_core_trial(std::move(inputs), report, studios::worker_path());
  co_return co_await std::move(trial);
}

}  // namespace kovra::runtime::drafts

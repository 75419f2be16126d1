#pragma once
// The steps of a core's trial run, with the worker program given rather than looked up beside
// this program: `check_core` passes `studios::worker_path()`, tests pass the worker of their
// build tree. Also the rules that decide what each action is called with and how a call is
// judged, on their own so that they read as the table they are.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/drafts/check_core.hpp"
#include "kovra/runtime/drafts/validation_report.hpp"
#include "kovra/tools_mcp/catalog.hpp"

namespace kovra::runtime::drafts {

inline constexpr auto kTrialCallLimit = std::chrono::seconds(10);
// An action's own error is shown up to this many characters (Unicode scalars), with no ellipsis.
inline constexpr std::size_t kTrialErrorScalars = 300;

async::Task<std::optional<std::vector<tools_mcp::CatalogTool>>> run_core_trial(
    CoreCheckInputs inputs, ValidationReport& report, Result<std::filesystem::path> worker);

// One planned call: its arguments and whether they are one of the action's declared examples.
struct TrialCall {
  json::Value arguments;
  bool example = false;
};

// The action's examples when it declares a non-empty list of them (each used as it stands); else
// one `{}` for a read action without required arguments that runs unconfirmed; else nothing.
std::vector<TrialCall> plan_trial_calls(const tools_mcp::CatalogTool& action);

// The warning for an action that is not called: who may call it or what it does decides the words.
std::string untried_warning(const tools_mcp::CatalogTool& action);

// The finding one call's outcome gives, if any, added to the stage "actions".
void judge_trial_outcome(ValidationReport& report, const std::string& action, const TrialCall& call,
                         const json::Value& outcome);

// The `text` of an application error's text parts joined by one space and cut to
// kTrialErrorScalars, or "không có thông báo" when there is none.
std::string application_error_text(const json::Value& outcome);

}  // namespace kovra::runtime::drafts

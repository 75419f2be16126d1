// Files and process calls through the invocation journal, and the result values they store.

#include "kovra/runtime/run_host/local_dispatch.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/invocations.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::Outcome;
using agent_core::ToolResult;
using agent_core::ports::Task;

constexpr std::string_view kWorkspaceRequired = "Workspace required";

const std::vector<std::string_view>& evidence_members() {
  static const std::vector<std::string_view> names = {"path",        "hash",      "before_hash", "after_hash",
                                                      "verified",    "exit_code", "status",      "id",
                                                      "observation_id"};
  return names;
}

std::string_view effect_text(agent_types::Effect effect) {
  switch (effect) {
    case agent_types::Effect::read: return "read";
    case agent_types::Effect::write: return "write";
    default: return "unknown";
  }
}

std::string_view action_kind(std::string_view name) {
  if (name == "process_cancel") return "cancel";
  if (name == "process_input") return "input";
  return name;
}

// The first of the members that is present decides; a present member that is not text gives "".
std::string action_value(const json::Value& arguments) {
  const auto* fields = arguments.if_object();
  if (fields == nullptr) return {};
  for (const std::string_view name : {"command", "content", "new_text", "text"}) {
    const auto* member = fields->if_contains(name);
    if (member == nullptr) continue;
    return member->is_string() ? std::string(member->get_string()) : std::string();
  }
  return {};
}

// A command needs a folder to run in: without one nothing can run, so the call is refused before
// it is journaled rather than reported as a dispatch of unknown outcome.
std::optional<ToolResult> refused_before_journal(const tools::ToolSpec& spec, const protocol::Permissions& grant) {
  if (spec.name != "exec" || grant.workspace) return std::nullopt;
  agent_core::invocation::RejectedBeforeDispatch refusal{"workspace_required", std::string(kWorkspaceRequired), {}};
  return refusal.result();
}

bool writes_files(const tools::ToolSpec& spec, const std::shared_ptr<const tools::FilesPackage>& files) {
  return files && spec.family == tools::ToolFamily::Files && spec.effect == agent_types::Effect::write;
}

Task<Result<ToolResult>> run_local(std::shared_ptr<const tools::ToolSpec> spec,
                                   std::shared_ptr<agent_core::ports::Tool> back_end,
                                   std::shared_ptr<services::RuntimeServices> services,
                                   std::shared_ptr<const protocol::Permissions> grant,
                                   std::shared_ptr<const tools::FilesPackage> files, agent_types::Invocation call,
                                   agent_core::ports::ExecuteContext context) {
  // A write's preview is its preflight: the files tool's own preflight would compute the same
  // preview only to refuse what it refuses, so a write computes it once, here.
  if (!writes_files(*spec, files)) {
    auto settled = co_await back_end->preflight(call);
    if (!settled) co_return std::move(settled).error();
    if (*settled) co_return std::move(**settled);
  }
  if (auto refused = refused_before_journal(*spec, *grant)) co_return std::move(*refused);

  // Taken again at dispatch, not kept from the question: a file changed while the person was
  // asked is refused here, before anything is journaled, and the action stores the file's state as
  // it is written. The write itself checks the file once more as it writes.
  auto previewed = co_await write_preview(spec, files, call.arguments);
  if (!previewed) co_return std::move(previewed).error();
  if (auto* refused = std::get_if<ToolResult>(&*previewed)) co_return std::move(*refused);
  store::invocations::Ids ids{call.session_id, call.run_id, call.id};
  CallHooks hooks;
  hooks.action = json::Value(action_description(*spec, call.arguments, *grant, std::get<json::Value>(*previewed)));
  hooks.effect = spec->effect;
  auto gate = context.gate;
  hooks.act = [back_end, call = std::move(call), context = std::move(context)]() mutable {
    return back_end->execute(std::move(call), std::move(context));
  };
  co_return co_await journaled_call(std::move(services), std::move(ids), std::move(hooks), std::move(gate));
}

// The back end's own answers, awaited with a reference of their own to it.
Task<Result<std::optional<ToolResult>>> back_end_preflight(std::shared_ptr<agent_core::ports::Tool> back_end,
                                                           agent_types::Invocation call) {
  co_return co_await back_end->preflight(std::move(call));
}

Task<Result<void>> back_end_end_run(std::shared_ptr<agent_core::ports::Tool> back_end, std::string run_id) {
  co_return co_await back_end->end_run(std::move(run_id));
}

Task<Result<ToolResult>> back_end_reconcile(std::shared_ptr<agent_core::ports::Tool> back_end,
                                            agent_types::Invocation call) {
  co_return co_await back_end->reconcile(std::move(call));
}

}  // namespace

json::Object generic_description(const agent_types::ToolDefinition& tool, const json::Value& arguments,
                                 std::uint32_t grant_revision) {
  json::Object out;
  out["effect"] = effect_text(tool.effect);
  out["driver"] = "tool";
  out["kind"] = tool.id;
  out["target_label"] = tool.id;
  out["arguments"] = arguments;
  out["value"] = json::to_pretty_string(arguments);
  out["grant_revision"] = grant_revision;
  return out;
}

json::Object pick_members(const json::Value& value, const std::vector<std::string_view>& names) {
  json::Object out;
  const auto* fields = value.if_object();
  if (fields == nullptr) return out;
  for (const auto name : names) {
    if (const auto* member = fields->if_contains(name)) out[name] = *member;
  }
  return out;
}

Result<ToolResult> tool_result_from_value(json::Value value) {
  const auto* fields = value.if_object();
  const auto* outcome = fields != nullptr ? fields->if_contains("outcome") : nullptr;
  if (outcome == nullptr) return Error::coded("json", "missing field `outcome`");
  KOVRA_TRY(const auto read, agent_core::invocation::outcome_from_value(*outcome));
  ToolResult out;
  out.outcome = read;
  out.evidence = json::Value(pick_members(value, evidence_members()));
  out.data = std::move(value);
  return out;
}

json::Object action_description(const tools::ToolSpec& spec, const json::Value& arguments,
                                const protocol::Permissions& grant, const json::Value& preview) {
  json::Object out;
  out["effect"] = effect_text(spec.effect);
  out["driver"] = spec.family == tools::ToolFamily::Process ? "process" : "files";
  out["kind"] = action_kind(spec.name);
  const json::Value target = grant.workspace ? json::Value(*grant.workspace) : json::Value(nullptr);
  out["target"] = target;
  const auto* fields = arguments.if_object();
  const auto* path = fields != nullptr ? fields->if_contains("path") : nullptr;
  out["target_label"] = path != nullptr ? *path : target;
  out["arguments"] = arguments;
  out["value"] = action_value(arguments);
  out["tool_contract"] = spec.contract();
  out["grant_revision"] = grant.revision;
  if (spec.family == tools::ToolFamily::Files && spec.effect == agent_types::Effect::write) {
    const auto* previewed = preview.if_object();
    const auto* diff = previewed != nullptr ? previewed->if_contains("diff") : nullptr;
    const auto* before = previewed != nullptr ? previewed->if_contains("before_hash") : nullptr;
    out["diff"] = diff != nullptr ? *diff : json::Value(nullptr);
    out["before_hash"] = before != nullptr ? *before : json::Value(nullptr);
  }
  return out;
}

Task<Result<std::variant<json::Value, ToolResult>>> write_preview(std::shared_ptr<const tools::ToolSpec> spec,
                                                                  std::shared_ptr<const tools::FilesPackage> files,
                                                                  json::Value arguments) {
  using Out = std::variant<json::Value, ToolResult>;
  if (!writes_files(*spec, files)) co_return Out(json::Value(nullptr));
  auto work = [spec, files, arguments = std::move(arguments)]() -> Out {
    auto previewed = tools::preview_call(*spec, *files, arguments);
    if (!previewed) return Out(agent_core::invocation::file_preflight(previewed.error()));
    return Out(previewed->value_or(json::Value(nullptr)));
  };
  co_return co_await async::run_blocking(files->blocking, std::move(work));
}

LocalTool::LocalTool(tools::ToolSpec spec, std::shared_ptr<agent_core::ports::Tool> back_end,
                     std::shared_ptr<services::RuntimeServices> services, protocol::Permissions grant,
                     std::shared_ptr<const tools::FilesPackage> files)
    : spec_(std::make_shared<const tools::ToolSpec>(std::move(spec))),
      back_end_(std::move(back_end)),
      services_(std::move(services)),
      grant_(std::make_shared<const protocol::Permissions>(std::move(grant))),
      files_(std::move(files)) {}

Task<Result<ToolResult>> LocalTool::execute(agent_types::Invocation invocation,
                                            agent_core::ports::ExecuteContext context) {
  return run_local(spec_, back_end_, services_, grant_, files_, std::move(invocation), std::move(context));
}

Task<Result<std::optional<ToolResult>>> LocalTool::preflight(agent_types::Invocation invocation) {
  return back_end_preflight(back_end_, std::move(invocation));
}

Task<Result<void>> LocalTool::end_run(std::string run_id) { return back_end_end_run(back_end_, std::move(run_id)); }

Task<bool> LocalTool::has_run_cleanup(std::string run_id) {
  auto back_end = back_end_;
  co_return co_await back_end->has_run_cleanup(std::move(run_id));
}

Task<Result<ToolResult>> LocalTool::reconcile(agent_types::Invocation invocation) {
  return back_end_reconcile(back_end_, std::move(invocation));
}

}  // namespace kovra::runtime::run_host

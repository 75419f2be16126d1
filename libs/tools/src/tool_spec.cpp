// Tool specs and what derives from them.

#include "kovra/tools/tool_spec.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_common/tool_results.hpp"

namespace kovra::tools {

using agent_types::Effect;

// Builds tool specs and derives from each one the definition, the contract, the argument check,
// the stamped result and the progress text. Nearly everything follows from the family, with effect
// and name refining a few cases, so a new family has to be considered in every function that
// branches on it. Arguments pass through validate, which checks them against definition(); a
// tool's answer passes through outcome(), and shape_result then reads the "outcome" member stored
// there.
std::string_view group_word(ToolFamily family) {
  switch (family) {
    case ToolFamily::Interaction: return "interaction";
    case ToolFamily::Conversation: return "conversation";
    case ToolFamily::Skills: return "skills";
    case ToolFamily::BrowserObserve:
    case ToolFamily::BrowserAction: return "browser";
    case ToolFamily::DesktopObserve:
    case ToolFamily::DesktopAction: return "computer";
    case ToolFamily::Files: return "files";
    case ToolFamily::Process: return "process";
    case ToolFamily::Mcp: return "mcp";
    case ToolFamily::Publish: return "conversation";
    case ToolFamily::Studio: return "studio";
  }
  // Reached only by a value the switch does not list. The empty word would then become the group
  // and the resource of that tool.
  return "";
}

// The number goes into the definition, the contract and the "tool_version" of results, so a change
// here shows in all three. BrowserObserve is at 2 while DesktopObserve falls under the default of
// 1.
std::uint32_t family_version(ToolFamily family) {
  switch (family) {
    case ToolFamily::BrowserObserve:
    case ToolFamily::BrowserAction:
    case ToolFamily::DesktopAction: return 2;
    default: return 1;
  }
}

// Closes the schema with additionalProperties false, so a tool must list every argument it accepts
// in `properties`. The members mcp, engine_definition and batch_check are not filled here; a tool
// that needs them gets them set on the returned spec.
ToolSpec ToolSpec::make(std::string name, std::string description, json::Object properties,
                        std::vector<std::string> required, Effect effect, ToolFamily family) {
  json::Object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  json::Array names;
  for (auto& r : required) names.emplace_back(std::move(r));
  schema.emplace("required", std::move(names));
  schema.emplace("additionalProperties", false);
  ToolSpec spec;
  spec.family = family;
  spec.name = std::move(name);
  spec.description = std::move(description);
  spec.schema = std::move(schema);
  spec.effect = effect;
  return spec;
}

agent_types::ToolDefinition ToolSpec::definition() const {
  // A Conversation tool with an engine definition keeps the engine's id, version, effect,
  // resources and deadline; only schema and description come from this spec.
  if (family == ToolFamily::Conversation && engine_definition) {
    agent_types::ToolDefinition d = *engine_definition;
    d.schema = schema;
    d.description = description;
    return d;
  }
  agent_types::ToolDefinition d;
  d.id = name;
  d.version = family_version(family);
  d.description = description;
  d.schema = schema;
  d.effect = effect;
  if (family == ToolFamily::Mcp) {
    const SelectedMcpTool selected = mcp.value_or(SelectedMcpTool{});
    // The resource names the server, so tools of one server share it and tools of different
    // servers do not. The prefix keeps a server with the id "files" ("mcp:files") apart from the
    // Files group ("files").
    d.resources = {"mcp:" + selected.server_id};
    agent_types::ToolNamespace ns;
    ns.id = selected.server_id;
    ns.name = selected.server_name;
    ns.description = "";
    ns.tool_name = selected.tool_name;
    ns.exposure = agent_types::Exposure::deferred;
    d.namespace_ = std::move(ns);
  } else {
    d.resources = {std::string(group_word(family))};
  }
  d.timeout_ms = family == ToolFamily::Process ? kProcessDeadlineMs : kDefaultDeadlineMs;
  // contract() repeats this condition for its "execution" word; change both together.
  d.independent_read = family == ToolFamily::Files && effect == Effect::read;
  return d;
}

json::Value ToolSpec::contract() const {
  json::Object c;
  c.emplace("id", name);
  c.emplace("version", family_version(family));
  c.emplace("group", group_word(family));
  // The effect's numeric value is the index, so kEffectNames must follow the order of Effect.
  c.emplace("effect", agent_types::kEffectNames[static_cast<std::size_t>(effect)]);
  c.emplace("resource", group_word(family));
  c.emplace("execution", family == ToolFamily::Files && effect == Effect::read ? "independent_read" : "sequential");
  c.emplace("retry", agent_types::retry_class(effect));
  c.emplace("cancellation", kCancellation);
  return json::Value(std::move(c));
}

// An empty result means the arguments are accepted. The schema check comes first for every family,
// and only the two action families go on to the batch check.
std::optional<Error> ToolSpec::validate(const json::Value& arguments) const {
  auto checked = agent_core::invocation::validate_arguments(definition(), arguments);
  if (!checked) return std::move(checked).error();
  if (family != ToolFamily::BrowserAction && family != ToolFamily::DesktopAction) return std::nullopt;
  const bool browser = family == ToolFamily::BrowserAction;
  if (batch_check) return batch_check(arguments, browser);
  // An action tool without a batch_check is refused rather than let through unchecked; the error
  // carries a code for browser or desktop.
  agent_core::invocation::RejectedBeforeDispatch refused;
  refused.code = browser ? "invalid_browser_action" : "invalid_desktop_action";
  refused.reason = std::string(kBatchRefused);
  refused.evidence = json::Object{{"problem", kNoBatchReader}};
  return refused.error();
}

namespace {

// Tells receipt_outcome whether the call counts as finished. An Mcp result must say "completed"
// and a Process result "exited", except that process_cancel and process_input count as finished
// whatever status they report.
bool completed(const ToolSpec& spec, const json::Value& data) {
  const json::Value* status = data.is_object() ? data.get_object().if_contains("status") : nullptr;
  const auto status_is = [&](std::string_view s) {
    return status != nullptr && status->is_string() && status->get_string() == s;
  };
  switch (spec.family) {
    case ToolFamily::Mcp: return status_is("completed");
    case ToolFamily::Process:
      return status_is("exited") || spec.name == "process_cancel" || spec.name == "process_input";
    default: return true;
  }
}

}  // namespace

json::Value ToolSpec::outcome(json::Value data) const {
  // The outcome is taken from the answer as the tool gave it, before the lines below overwrite its
  // "outcome" member or wrap it.
  const agent_core::Outcome outcome = tools_common::result::receipt_outcome(data, completed(*this, data));
  const std::string_view word = agent_core::name(outcome);
  if (data.is_object()) {
    auto& object = data.get_object();
    object.insert_or_assign("outcome", word);
    object.insert_or_assign("tool_version", family_version(family));
  } else {
    // An answer that is not an object is wrapped so that the stamps have a place: "hi" from a
    // Files tool becomes an object with the outcome word, tool_version 1 and data "hi".
    json::Object wrapped;
    wrapped.emplace("outcome", word);
    wrapped.emplace("tool_version", family_version(family));
    wrapped.emplace("data", std::move(data));
    data = std::move(wrapped);
  }
  if (family == ToolFamily::BrowserObserve || family == ToolFamily::DesktopObserve) {
    // Both branches above leave an object in `data`, which this access relies on.
    auto& object = data.get_object();
    json::Object resource;
    for (const char* m : {"observation_id", "url", "document_id", "tab_id", "session_generation"}) {
      // Each name is present in the evidence even when the tool did not report it; the value is
      // then null.
      resource.emplace(m, json::member_or_null(object, m));
    }
    json::Object evidence;
    evidence.emplace("kind", "observation");
    evidence.emplace("operation_performed", false);
    evidence.emplace("task_completion", "not_evaluated");
    evidence.emplace("resource", std::move(resource));
    object.insert_or_assign("evidence", std::move(evidence));
  }
  return data;
}

std::optional<std::string> ToolSpec::progress_detail(const json::Value& arguments) const {
  std::string_view member;
  // Other Process tools leave `member` empty and so show no detail.
  if (family == ToolFamily::Process && name == "exec") member = "command";
  if (family == ToolFamily::Files) member = "path";
  if (member.empty() || !arguments.is_object()) return std::nullopt;
  const json::Value* v = arguments.get_object().if_contains(member);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return tools_common::process::progress_excerpt(std::string_view(v->get_string()));
}

}  // namespace kovra::tools

// What agent_list shows: the agents a conversation started, what a new one inherits, the limits on
// starting more, and on request the application's other agents and the models an agent may use.
// Also the derivation of a child's session id.

#include <cstdio>

#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::settings::ReasoningEffort;

// An unset effort is shown as null, so the key stays present in every entry that uses it.
json::Value effort_name(const std::optional<ReasoningEffort>& effort) {
  if (!effort) return nullptr;
  return json::Value(agent_types::settings::name(*effort));
}

// Keeps unset apart from empty: no value gives null, an empty list gives an empty array.
json::Value texts_or_null(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return nullptr;
  json::Array out;
  for (const auto& text : *texts) out.emplace_back(text);
  return out;
}

json::Object usage(const ports::AgentUsage& u) {
  json::Object out;
  out["turns"] = u.turns;
  out["input_tokens"] = u.input_tokens;
  out["output_tokens"] = u.output_tokens;
  out["cache_read_tokens"] = u.cache_read_tokens;
  out["cache_write_tokens"] = u.cache_write_tokens;
  return out;
}

// Null means there is no last report. Within a report, the error key appears only when there is an
// error, unlike the null-valued keys in summary.
json::Value last_report(const std::optional<ports::LastReport>& report) {
  if (!report) return nullptr;
  json::Object out;
  out["status"] = report->status;
  if (report->error) out["error"] = *report->error;
  return out;
}

// True only for the JSON value true under `key`; anything else reads as false.
bool flag(const json::Value& arguments, std::string_view key) {
  const json::Object* object = arguments.if_object();
  if (object == nullptr) return false;
  const json::Value* value = object->if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

json::Array other_agents(const std::vector<ports::OtherAgent>& agents) {
  json::Array out;
  for (const auto& a : agents) {
    json::Object entry;
    entry["id"] = a.id;
    entry["name"] = a.name;
    entry["description"] = a.description;
    out.push_back(std::move(entry));
  }
  return out;
}

// Lists each model with its efforts in the host's order. The effort names come from the same
// naming function as effort_name, so they match the effort shown for agents.
json::Array models(const std::vector<ports::ModelChoice>& choices) {
  json::Array out;
  for (const auto& choice : choices) {
    json::Array efforts;
    for (ReasoningEffort e : choice.efforts) efforts.emplace_back(agent_types::settings::name(e));
    json::Object entry;
    entry["model"] = choice.model;
    entry["efforts"] = std::move(efforts);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// One child as the model sees it. Optional facts stay as keys holding null, so entries for
// different children have the same shape.
json::Value summary(const ports::ChildAgent& child) {
  const ports::AgentLink& link = child.link;
  json::Object out;
  out["name"] = link.name;
  out["kind"] = link.kind == agent_types::agents::AgentKind::conversation ? "conversation" : "helper";
  out["state"] = ports::as_str(link.state);
  out["model"] = child.model;
  out["effort"] = effort_name(child.effort);
  out["writes"] = texts_or_null(link.write_scope);
  out["fork"] = link.fork;
  out["agent"] = link.agent ? json::Value(*link.agent) : json::Value(nullptr);
  out["usage"] = usage(child.usage);
  out["last_report"] = last_report(child.last_report);
  return out;
}

// Collects the sections one after another and returns them only when all succeed: an error from
// the journal or host ends the call without a partial list. Key order follows the order of
// insertion.
ports::Task<Result<ToolResult>> list_agents(Caller caller, json::Value arguments) {
  const bool want_models = flag(arguments, "models");
  auto children = co_await caller.agent.journal()->child_links(caller.run.session_id);
  if (!children) co_return std::move(children).error();

  json::Object out;
  json::Array agents;
  for (const auto& child : *children) agents.push_back(summary(child));
  out["agents"] = std::move(agents);
  // The model and effort a new child gets when agent_spawn names no agent, model or effort, as
  // settings_like_caller then copies the caller's settings.
  json::Object inherits;
  inherits["model"] = caller.settings.model;
  inherits["effort"] = effort_name(caller.settings.reasoning_effort);
  out["inherits"] = std::move(inherits);

  auto limits = co_await caller.agent.host()->agent_limits(caller.run, caller.grant);
  if (!limits) co_return std::move(limits).error();
  // When the host gives no limits the key is left out. That is the same answer on which
  // start_agent refuses to delegate.
  if (*limits) {
    json::Object shown;
    shown["max_children"] = (*limits)->max_children;
    shown["max_depth"] = (*limits)->max_depth;
    out["limits"] = std::move(shown);
  }

  // The catalog and the model list are fetched only on request, so a plain listing makes neither
  // host call and cannot fail on them.
  if (flag(arguments, "agents")) {
    auto catalog = co_await caller.agent.host()->agent_catalog(caller.run, caller.grant);
    if (!catalog) co_return std::move(catalog).error();
    out["other_agents"] = other_agents(*catalog);
  }
  if (want_models) {
    auto choices = co_await caller.agent.host()->provider_models(caller.run, caller.settings, caller.grant);
    if (!choices) co_return std::move(choices).error();
    out["models"] = models(*choices);
  }

  ToolResult result;
  result.outcome = Outcome::succeeded;
  result.data = std::move(out);
  co_return result;
}

// Depends on the invocation id alone: no clock and no random input, so repeating a call yields the
// same session id. It uses the first 16 of the 32 digest bytes, laid out as a version 8 UUID.
std::string child_session(std::string_view invocation_id) {
  Sha256Digest digest = sha256(invocation_id);
  // Puts the version 8 into the high half of byte 6 and keeps the low half: 0x3C becomes 0x8C, so
  // the third group starts with 8.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x80);
  // Sets the top two bits to 10, the UUID variant: 0xFF becomes 0xBF and 0x05 becomes 0x85, so the
  // fourth group starts with 8, 9, a or b.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Sixteen bytes give 32 hex digits, and the four hyphens make 36.
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go in before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace kovra::agent_core::agents

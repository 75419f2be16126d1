// The model-facing definitions of the agent tools and the agent name rule. The schemas are built
// key by key: their member order is what the model is shown.

#include <cstdio>
#include <cstdlib>

#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/agent_types/settings.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::Effect;
using agent_types::ToolDefinition;

// One leading letter or digit plus up to 47 more characters, so 1 to 48 in all. valid_name checks
// the same rule by hand; change both together.
constexpr std::string_view kNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$";
// A lone star or a name as above. The star is not a legal name, so it cannot be mistaken for an
// agent.
constexpr std::string_view kStopPattern = "^(\\*|[A-Za-z0-9][A-Za-z0-9_-]{0,47})$";

// The model relies on this text, so it has to follow the code: helper as the default kind is
// parse_kind's rule, and the names agent_list and tool_search are written out and would not follow
// a renaming.
constexpr std::string_view kSpawnDescription =
    "Start an agent that works on a task in the background while you continue. It starts with an empty context: it "
    "sees nothing of this conversation except the task you write, so the task must state the goal, the result you "
    "want back and its form, the boundaries of the work, and any paths or facts it needs. Tools you loaded are not "
    "loaded for it; it finds application tools with tool_search as you do, and naming the ones it needs in the task "
    "saves it the search. The agent has your tools, within the permissions you give it (scope may only narrow "
    "yours). A helper (the default) works for you alone, and its last message comes back to you as a report when it "
    "ends. A conversation is a piece of work of its own that the user can open and talk to; it starts with your "
    "permissions, keeps its results, and sends you its last message only with report, when you message it, or when "
    "it chooses to. With context fork, the agent instead starts with everything in this conversation so far, then "
    "the task: use it when the work needs what you know, since each of its turns sends all of it. With agent, the "
    "work goes to another agent of the application, with its own instructions, model and permissions; agent_list "
    "with agents shows which. The result of this call only says the agent started. Choose a model and effort only "
    "when the work calls for a different one; agent_list shows what is available.";

// The words models, agents and other_agents are the argument and result keys that list_agents
// reads and writes.
constexpr std::string_view kListDescription =
    "List the agents you started in this conversation with their state, model and effort. With models, also list "
    "the models and efforts an agent may use; with agents, also the other agents of the application you may give "
    "work to (other_agents).";

// The three modes explained here are the enum values offered by message(); a new mode needs both.
constexpr std::string_view kMessageDescription =
    "Send a message to an agent you started, by its name. The agent sees only this text, with what it already did. "
    "If the agent is working, follow_up is read when it would finish, steer is read at its next step, and interrupt "
    "stops its current work and starts again with the message. If it has finished, the message starts its next "
    "turn, and you get its report when that ends. For a conversation, report turns on or off whether the end of "
    "each of its runs comes back to you.";

constexpr std::string_view kStopDescription =
    "Stop an agent you started, by its name, or every agent with \"*\". Its current work ends and messages it has "
    "not read are dropped. A stopped agent sends no report; it can be given a new message later.";

constexpr std::string_view kNotifyDescription =
    "Send a message to the conversation that started this one, when that conversation should know: a milestone "
    "reached, a decision it must make, something in the way. The user of this conversation does not see it as "
    "their message; it arrives there as a message from you.";

// The base of the property builders. It sets type first, so that key leads in each property built
// on it.
json::Object typed(std::string_view type) {
  json::Object property;
  property["type"] = type;
  return property;
}

json::Object pattern(std::string_view text) {
  json::Object property = typed("string");
  property["pattern"] = text;
  return property;
}

// The minimum of 1 rules out empty strings in the schema, but a string of blanks still fits it;
// start_agent refuses a blank task itself.
json::Object sized(std::uint64_t max) {
  json::Object property = typed("string");
  property["minLength"] = 1;
  property["maxLength"] = max;
  return property;
}

json::Object one_of(std::initializer_list<std::string_view> names) {
  json::Object property = typed("string");
  json::Array values;
  for (std::string_view name : names) values.emplace_back(name);
  property["enum"] = std::move(values);
  return property;
}

// Built from the same table effort_named searches, so every effort offered to the model can be
// parsed again.
json::Object efforts() {
  json::Object property = typed("string");
  json::Array values;
  for (std::string_view name : agent_types::settings::kReasoningEffortNames) values.emplace_back(name);
  property["enum"] = std::move(values);
  return property;
}

// Wraps the properties into a closed object: additionalProperties false makes any unlisted key
// invalid. The insertion order here is the order shown.
json::Value schema(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Object out;
  out["type"] = "object";
  out["properties"] = std::move(properties);
  // With no required members the key is left out altogether rather than given as an empty array,
  // as happens for list().
  if (required.size() != 0) {
    json::Array names;
    for (std::string_view name : required) names.emplace_back(name);
    out["required"] = std::move(names);
  }
  out["additionalProperties"] = false;
  return out;
}

// Derives the remaining fields from the effect. A read gets 10000 ms, no resources and
// independent_read; any other effect gets 30000 ms and the conversation resource.
ToolDefinition tool(std::string_view id, std::string_view description, json::Value arguments, Effect effect) {
  ToolDefinition d;
  d.id = std::string(id);
  d.version = 1;
  d.description = std::string(description);
  d.schema = std::move(arguments);
  d.effect = effect;
  const bool read = effect == Effect::read;
  if (!read) d.resources = {"conversation"};
  d.timeout_ms = read ? 10000 : 30000;
  d.independent_read = read;
  return d;
}

// Only name and task are required. The optional members have their defaults in start_agent: no
// kind means a helper, no context a fresh one, no model or effort the caller's, and no report
// means false.
ToolDefinition spawn() {
  json::Object p;
  p["name"] = pattern(kNamePattern);
  p["task"] = sized(kMaxTextChars);
  p["kind"] = one_of({"helper", "conversation"});
  p["scope"] = typed("object");
  p["model"] = sized(128);
  p["effort"] = efforts();
  p["report"] = typed("boolean");
  p["context"] = one_of({"fresh", "fork"});
  p["agent"] = sized(128);
  return tool(kSpawnName, kSpawnDescription, schema(std::move(p), {"name", "task"}), Effect::write);
}

ToolDefinition list() {
  json::Object p;
  p["models"] = typed("boolean");
  p["agents"] = typed("boolean");
  return tool(kListName, kListDescription, schema(std::move(p), {}), Effect::read);
}

ToolDefinition message() {
  json::Object p;
  p["to"] = pattern(kNamePattern);
  p["text"] = sized(kMaxTextChars);
  p["mode"] = one_of({"follow_up", "steer", "interrupt"});
  p["report"] = typed("boolean");
  return tool(kMessageName, kMessageDescription, schema(std::move(p), {"to", "text"}), Effect::write);
}

// The target is required even for stopping everything, so that stopping all agents takes an
// explicit star.
ToolDefinition stop() {
  json::Object p;
  p["to"] = pattern(kStopPattern);
  return tool(kStopName, kStopDescription, schema(std::move(p), {"to"}), Effect::write);
}

// Plain range checks do not depend on the locale and accept a negative char, which std::isalnum
// does not.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// The notify tool is left out on purpose of this list and has its own function, because the
// services carry it in a separate hook, notify_definition.
std::vector<ToolDefinition> definitions() { return {spawn(), list(), message(), stop()}; }

ToolDefinition notify_definition() {
  json::Object p;
  p["text"] = sized(kMaxTextChars);
  return tool(kNotifyName, kNotifyDescription, schema(std::move(p), {"text"}), Effect::write);
}

// The code counterpart of kNamePattern. Counting bytes is enough, since a name with a non-ASCII
// byte fails the character checks anyway. For example, a and a-1 pass, while -a, a.b and a name of
// 49 letters fail.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 48 || !ascii_alnum(name.front())) return false;
  // The first character has already passed the stricter test, and the empty check above keeps
  // substr(1) within range.
  for (char c : name.substr(1)) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// A missing or non-string kind falls back to helper, but an unknown string gives nullopt, which
// start_agent turns into a refusal instead of guessing.
std::optional<agent_types::agents::AgentKind> parse_kind(const json::Value* kind) {
  using agent_types::agents::AgentKind;
  if (kind == nullptr || !kind->is_string()) return AgentKind::helper;
  const auto& text = kind->get_string();
  if (text == "helper") return AgentKind::helper;
  if (text == "conversation") return AgentKind::conversation;
  return std::nullopt;
}

// Looks the definition up by the name this object was made with. Notify is tested first because
// definitions() does not contain it.
ToolDefinition AgentTools::definition() const {
  if (name_ == kNotifyName) return notify_definition();
  // The loop keeps the temporary vector alive until it ends, so moving the match out of it is
  // valid.
  for (auto& d : definitions()) {
    if (d.id == name_) return std::move(d);
  }
  // The engine builds this object only for the five names above.
  std::fprintf(stderr, "no definition for agent tool %s\n", name_.c_str());
  // There is no definition to return here, so an unexpected name ends the process after the
  // message is written.
  std::abort();
}

}  // namespace kovra::agent_core::agents

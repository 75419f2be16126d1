// Summaries, the caller rule, the state event and the size cap of Studio actions.

#include "kovra/runtime/studios/studio_actions.hpp"

#include <utility>

#include "kovra/runtime/mcp/user_only.hpp"
#include "kovra/runtime/studios/studio_events.hpp"

namespace kovra::runtime::studios {
namespace {

using json::member;

// Turns a catalog tool into the summary shown for an action, and an action's result into a
// state-changed event. Both read the tool's optional meta members, and a flag that is missing or
// not a boolean counts as false. notify_state_changed asks state_changed_event whether there is
// anything to tell and publishes only then. cap_value is separate: it swaps an oversized JSON
// value for a small marker.
bool meta_flag(const tools_mcp::CatalogTool& tool, std::string_view name) {
  const auto* flag = member(tool.meta, name);
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

bool is_proposal(const tools_mcp::CatalogTool& tool) {
  const auto* confirm = member(tool.meta, "kovra.studio/confirm");
  return confirm != nullptr && confirm->is_string() && confirm->as_string() == "proposal";
}

json::Value copy_or_null(const json::Value* value) { return value != nullptr ? *value : json::Value(nullptr); }

}  // namespace

json::Object action_summary(const tools_mcp::CatalogTool& tool) {
  json::Object out;
  out["id"] = tool.id;
  out["name"] = tool.name;
  out["title"] = copy_or_null(member(tool.annotations, "title"));
  out["description"] = tool.description;
  out["read_only"] = tool.effect == agent_types::Effect::read;
  const auto* confirm = member(tool.meta, "kovra.studio/confirm");
  // A tool that states no confirm rule is summarised as needing approval. A stated rule is copied
  // whatever its JSON type, while is_proposal accepts only the string "proposal".
  out["confirm"] = confirm != nullptr ? *confirm : json::Value("approval");
  out["undoable"] = meta_flag(tool, "kovra.studio/undoable");
  out["long_running"] = meta_flag(tool, "kovra.studio/long_running");
  out["user_only"] = is_user_only_action(tool);
  out["context"] = meta_flag(tool, "kovra.studio/context");
  return out;
}

bool is_user_only_action(const tools_mcp::CatalogTool& tool) {
  return mcp::is_user_only(tool.connection_id, tool.meta);
}

std::optional<json::Object> state_changed_event(std::string_view install_id, const tools_mcp::CatalogTool& tool,
                                                std::string_view caller, const json::Value& result) {
  const bool proposal = is_proposal(tool);
  // A read is taken to change nothing and gives no event, unless it is a proposal: that one is
  // announced even when its effect is read.
  if (tool.effect == agent_types::Effect::read && !proposal) return std::nullopt;
  const auto* data = member(result, "data");
  const auto* content = data != nullptr ? member(*data, "structuredContent") : nullptr;
  // Structured content that isn't an object is treated as absent, so revision and proposal become
  // null and the event is still sent.
  if (content != nullptr && !content->is_object()) content = nullptr;
  json::Object out;
  out["id"] = install_id;
  out["action"] = tool.name;
  out["caller"] = caller;
  out["revision"] = content != nullptr ? copy_or_null(member(*content, "revision")) : json::Value(nullptr);
  out["proposal"] = proposal && content != nullptr ? copy_or_null(member(*content, "proposal")) : json::Value(nullptr);
  return out;
}

// The arguments are taken by value because the coroutine may outlive the caller's own objects
// while it waits for the publishing.
async::Task<void> notify_state_changed(std::shared_ptr<store::Jobs> jobs, std::string install_id,
                                       tools_mcp::CatalogTool tool, std::string caller, json::Value result) {
  auto data = state_changed_event(install_id, tool, caller, result);
  if (!data) co_return;
  auto publishing = publish_studio_event(std::move(jobs), kStudioStateChanged, std::move(*data));
  co_await std::move(publishing);
}

json::Value cap_value(json::Value value, std::uint64_t limit) {
  // The size is that of the serialised text in bytes, and the limit itself still passes. With a
  // limit of 10, a string of 8 plain letters takes 10 bytes with its quotes and is kept; 9 letters
  // take 11 and are replaced by a marker with bytes 11 and limit 10.
  const std::uint64_t bytes = json::to_string(value).size();
  if (bytes <= limit) return value;
  json::Object out;
  out["omitted"] = "too_large";
  out["bytes"] = bytes;
  out["limit"] = limit;
  return out;
}

}  // namespace kovra::runtime::studios

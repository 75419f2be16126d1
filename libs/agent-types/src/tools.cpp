#include "kovra/agent_types/tools.hpp"

#include "kovra/agent_types/tools_codecs.hpp"

namespace kovra::agent_types {

Result<void> ToolDefinition::validate() const {
  if (id.empty() || id.size() > 128 || version == 0) {
    return Error::coded(kInvalidToolDefinition, "Invalid tool identity");
  }
  if (timeout_ms == 0 || timeout_ms > kMaxTimeoutMs) {
    return Error::coded(kInvalidToolDefinition, "Invalid tool deadline");
  }
  if (independent_read && effect != Effect::read) {
    return Error::coded(kInvalidToolDefinition, "Only trusted reads may run independently");
  }
  return ok();
}

Result<ToolDefinition> ToolDefinition::from_json(std::string_view text) {
  return json::read_text<ToolDefinition>(text);
}
Result<ToolDefinition> ToolDefinition::from_value(const json::Value& value) {
  return json::read_value<ToolDefinition>(value);
}
void ToolDefinition::to_json(json::Sink& sink) const { json::write_text(sink, *this); }
json::Value ToolDefinition::to_value() const { return json::to_json_value(*this); }

json::Value Invocation::to_value() const { return json::to_json_value(*this); }

}  // namespace kovra::agent_types

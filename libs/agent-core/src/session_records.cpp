// The records the turn steps make: the placeholder definition of a call to an unknown tool, an
// invocation's fingerprint, the request key of the hosted-tool checks, and the end-claim slot.

#include "kovra/agent_core/session.hpp"

#include "kovra/base/sha256.hpp"

namespace kovra::agent_core::engine {

// Any claim already in the slot is moved into a local declared before the lock. Locals are
// destroyed in reverse order, so the mutex is released first and the old claim is destroyed
// outside it.
void EndClaimSlot::put(resources::Held held) {
  std::optional<resources::Held> earlier;
  std::lock_guard lock(mutex);
  earlier = std::exchange(claim, std::move(held));
}

// Moves the claim out and empties the slot in one step under the lock, so of two takers only one
// gets the claim and the other gets nullopt.
std::optional<resources::Held> EndClaimSlot::take() {
  std::lock_guard lock(mutex);
  return std::exchange(claim, std::nullopt);
}

ToolDefinition placeholder_definition(std::string name) {
  ToolDefinition definition;
  definition.id = std::move(name);
  definition.version = 1;
  definition.schema = json::Object();
  definition.timeout_ms = 1000;
  definition.effect = agent_types::Effect::unknown;
  return definition;
}

// Hashes the compact JSON of a five-part array. Adding, dropping or reordering a part changes the
// fingerprint of the same invocation.
std::string invocation_fingerprint(const ports::RunRecord& run, const Grant& grant, const ToolDefinition& tool,
                                   const json::Value& arguments) {
  json::Object grant_view;
  grant_view.emplace("revision", grant.revision);
  grant_view.emplace("principal", grant.principal);
  json::Array parts;
  parts.emplace_back(run.session_id);
  parts.emplace_back(run.id);
  parts.emplace_back(std::move(grant_view));
  parts.emplace_back(tool.to_value());
  parts.emplace_back(arguments);
  return sha256_hex(json::to_string(json::Value(std::move(parts))));
}

std::string request_key(std::uint64_t policy_revision, const Grant& grant, const Settings& settings) {
  json::Array key;
  key.emplace_back(policy_revision);
  key.emplace_back(grant.revision);
  key.emplace_back(settings.provider);
  key.emplace_back(settings.model);
  // An absent setting still fills its position with null, so a key with only web search differs
  // from one with only image generation.
  key.emplace_back(settings.web_search ? settings.web_search->to_value() : json::Value());
  key.emplace_back(settings.image_generation ? settings.image_generation->to_value() : json::Value());
  return json::to_string(json::Value(std::move(key)));
}

}  // namespace kovra::agent_core::engine

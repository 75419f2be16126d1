#pragma once
// Tool definitions as the engine and the model see them, and the value form of one tool call.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types {

enum class Effect : std::uint8_t { read, write, unknown };
inline constexpr std::array<std::string_view, 3> kEffectNames = {"read", "write", "unknown"};
inline std::span<const std::string_view> enum_names(Effect) { return kEffectNames; }

// How a call of a tool with this effect may be retried once its result is lost: a read is simply
// made again, anything else is first reconciled with what it may have done.
inline std::string_view retry_class(Effect effect) {
  return effect == Effect::read ? "fresh_read_only" : "reconcile_before_retry";
}

enum class Exposure : std::uint8_t { deferred, direct };
inline constexpr std::array<std::string_view, 2> kExposureNames = {"deferred", "direct"};
inline std::span<const std::string_view> enum_names(Exposure) { return kExposureNames; }

// The group a tool belongs to.
struct ToolNamespace {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> tool_name;
  Exposure exposure = Exposure::deferred;

  bool operator==(const ToolNamespace&) const = default;
};

struct ToolDefinition {
  std::string id;
  std::uint32_t version = 0;
  std::string description;
  json::Value schema;  // JSON Schema of the call arguments; any value, null included
  Effect effect = Effect::read;
  std::vector<std::string> resources;
  std::uint64_t timeout_ms = 0;
  bool independent_read = false;
  std::optional<ToolNamespace> namespace_;  // "namespace" in JSON

  static constexpr std::uint64_t kMaxTimeoutMs = 3600000;

  // "Invalid tool identity", "Invalid tool deadline" or "Only trusted reads may run independently",
  // the first failing test only.
  Result<void> validate() const;

  static Result<ToolDefinition> from_json(std::string_view text);
  static Result<ToolDefinition> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  json::Value to_value() const;

  bool operator==(const ToolDefinition&) const = default;
};

// One tool call as the engine records it.
struct Invocation {
  std::string id;
  std::string session_id;
  std::string run_id;
  std::string response_id;
  std::string call_id;
  ToolDefinition tool;
  json::Value arguments;
  std::uint64_t grant_revision = 0;
  std::string fingerprint;

  // Always the nine members in declaration order.
  json::Value to_value() const;

  bool operator==(const Invocation&) const = default;
};

// Code carried by the failures of ToolDefinition::validate.
inline constexpr std::string_view kInvalidToolDefinition = "invalid_tool_definition";

}  // namespace kovra::agent_types

#pragma once
// The recorded outcome of one tool call and its execution record. The model sees `data`; the
// journal stores the whole result in its JSON form, whose member order is fixed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core {

enum class Outcome : std::uint8_t { succeeded, rejected, failed, cancelled, pending, uncertain };
inline constexpr std::array<std::string_view, 6> kOutcomeNames = {"succeeded", "rejected", "failed",
                                                                  "cancelled", "pending",  "uncertain"};
inline std::span<const std::string_view> enum_names(Outcome) { return kOutcomeNames; }
inline std::string_view name(Outcome o) { return kOutcomeNames[static_cast<std::size_t>(o)]; }

// Whether the action left the process.
enum class Dispatch : std::uint8_t { not_sent, sent, unknown };
inline constexpr std::array<std::string_view, 3> kDispatchNames = {"not_sent", "sent", "unknown"};
inline std::span<const std::string_view> enum_names(Dispatch) { return kDispatchNames; }

// Whether the action's effect was checked.
enum class Verification : std::uint8_t { verified, unverified, not_applicable };
inline constexpr std::array<std::string_view, 3> kVerificationNames = {"verified", "unverified", "not_applicable"};
inline std::span<const std::string_view> enum_names(Verification) { return kVerificationNames; }

// Why a call did not succeed.
struct ToolFault {
  std::string code;    // stable snake_case code
  std::string source;  // the tool the call went to
  std::string phase;   // "pre_dispatch" or "execution"

  bool operator==(const ToolFault&) const = default;
};

// JSON: dispatch, verification, fault (left out when absent), preconditions (left out when empty).
// What a tool itself reports about its effect (a path, content hashes, an exit code) stays in the
// result's data; members of other names are skipped on reading.
struct ToolExecution {
  Dispatch dispatch = Dispatch::unknown;
  Verification verification = Verification::unverified;
  std::optional<ToolFault> fault;
  std::vector<std::string> preconditions;

  static Result<ToolExecution> from_value(const json::Value& value);
  json::Value to_value() const;

  bool operator==(const ToolExecution&) const = default;
};

// JSON: execution (only when present), outcome, data, evidence, images (only when not empty).
struct ToolResult {
  Outcome outcome = Outcome::succeeded;
  json::Value data;
  json::Value evidence;  // null when there is none
  std::optional<ToolExecution> execution;
  std::vector<agent_types::ToolImage> images;

  static Result<ToolResult> from_json(std::string_view text);
  static Result<ToolResult> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const ToolResult&) const = default;
};

}  // namespace kovra::agent_core

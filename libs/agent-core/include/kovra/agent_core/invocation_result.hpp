#pragma once
// The recorded result of one tool call and its execution record. Every tool path hands back a
// ToolResult; the invocation journal stores its compact JSON, so member order and omissions are
// part of the stored format.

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

namespace kovra::agent_core::invocation {

enum class Outcome : std::uint8_t { succeeded, rejected, failed, cancelled, pending, uncertain };
inline constexpr std::array<std::string_view, 6> kOutcomeNames = {"succeeded", "rejected", "failed",
                                                                  "cancelled", "pending",  "uncertain"};
inline std::span<const std::string_view> enum_names(Outcome) { return kOutcomeNames; }
inline std::string_view name(Outcome o) { return kOutcomeNames[static_cast<std::size_t>(o)]; }
// Reads the text form, or an object whose only member is one of the names with a null value
// (the form older journals wrote); anything else fails with the JSON reader's error.
Result<Outcome> outcome_from_value(const json::Value& value);

// Whether the action left the process.
enum class Dispatch : std::uint8_t { not_sent, sent, unknown };
inline constexpr std::array<std::string_view, 3> kDispatchNames = {"not_sent", "sent", "unknown"};
inline std::span<const std::string_view> enum_names(Dispatch) { return kDispatchNames; }

// Whether the action's effect was checked.
enum class Verification : std::uint8_t { verified, unverified, not_applicable };
inline constexpr std::array<std::string_view, 3> kVerificationNames = {"verified", "unverified",
                                                                       "not_applicable"};
inline std::span<const std::string_view> enum_names(Verification) { return kVerificationNames; }

// Why a call did not succeed: a stable code, the tool that raised it, and "pre_dispatch" or
// "execution".
struct ToolFault {
  std::string code;
  std::string source;
  std::string phase;

  bool operator==(const ToolFault&) const = default;
};

struct ToolExecution {
  Dispatch dispatch = Dispatch::unknown;
  Verification verification = Verification::unverified;
  std::optional<ToolFault> fault;
  std::vector<std::string> preconditions;  // what must be read again before a repeat

  static Result<ToolExecution> from_value(const json::Value& value);
  json::Value to_value() const;

  bool operator==(const ToolExecution&) const = default;
};

struct ToolResult {
  Outcome outcome = Outcome::succeeded;
  json::Value data;
  json::Value evidence;  // null when there is none
  std::optional<ToolExecution> execution;
  std::vector<agent_types::ToolImage> images;

  // Stored form: `execution` (only when present), `outcome`, `data`, `evidence`, `images` (only
  // when not empty).
  static Result<ToolResult> from_json(std::string_view text);
  static Result<ToolResult> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const ToolResult&) const = default;
};

}  // namespace kovra::agent_core::invocation

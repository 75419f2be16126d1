#pragma once
// What a model call hands back besides ordinary messages: the structured summary written during
// compaction, and the failure of a model call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types {

struct Summary {
  std::string goal;
  std::vector<std::string> constraints_and_decisions;
  std::vector<std::string> completed;
  std::vector<std::string> in_progress_and_blocked;
  std::vector<std::string> next_steps;
  std::vector<std::string> resources;
  std::vector<std::string> exact_details_and_refs;

  static constexpr std::size_t kMaxBodyBytes = 32000;

  // Reads the model's answer (optionally fenced as ```json ... ```). The failure's message is
  // "Tóm tắt không đúng định dạng; lịch sử được giữ nguyên." for an answer that is no summary, or
  // "Tóm tắt trống hoặc quá dài; lịch sử được giữ nguyên." for a blank goal or an overlong body.
  static Result<Summary> parse(std::string_view answer);

  static Result<Summary> from_json(std::string_view text);
  static Result<Summary> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  json::Value to_value() const;

  bool operator==(const Summary&) const = default;
};

// Code carried by the failures of Summary::parse.
inline constexpr std::string_view kInvalidSummary = "invalid_summary";

enum class ModelFailureKind : std::uint8_t {
  ContextOverflow,
  Connection,
  ProviderRejected,
  OutputIncomplete,
  Cancelled
};

// A failed model call. Carried in memory only; its display form is the message alone.
struct ModelFailure {
  ModelFailureKind kind = ModelFailureKind::Connection;
  std::string message;
  json::Value diagnostic;  // details for logs and support, filled by the model request layer

  const std::string& display() const { return message; }

  bool operator==(const ModelFailure&) const = default;
};

}  // namespace kovra::agent_types

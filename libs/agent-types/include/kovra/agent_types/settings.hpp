#pragma once
// The model configuration of a conversation and of every run started in it. Its compact text is
// stored, journaled and hashed into model fingerprints, so the member order and omissions are fixed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/agent_types/hosted_options.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_types::settings {

// From the least to the most effort; `none` is a step of its own, not the absence of an effort.
enum class ReasoningEffort : std::uint8_t { none, minimal, low, medium, high, xhigh, max };

inline constexpr std::array<std::string_view, 7> kReasoningEffortNames = {"none", "minimal", "low", "medium",
                                                                         "high", "xhigh",   "max"};
inline std::span<const std::string_view> enum_names(ReasoningEffort) { return kReasoningEffortNames; }
inline std::string_view name(ReasoningEffort e) { return kReasoningEffortNames[static_cast<std::size_t>(e)]; }

// A default-constructed record holds the default settings.
struct Settings {
  std::optional<ReasoningEffort> reasoning_effort;
  std::optional<hosted::WebSearchOptions> web_search;
  std::optional<hosted::ImageGenerationOptions> image_generation;
  std::string provider = "openai";
  std::string model;
  std::string locale = "vi";
  std::uint32_t max_iterations = 0;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> minimum_context_window;
  std::uint32_t max_output_tokens = 8192;
  bool supports_tools = false;
  bool supports_vision = false;
  std::optional<std::string> provider_account;

  // Every user runs this before relying on a record. The failure's message is the first failing
  // test's text (the hosted option checks' codes come first).
  Result<void> validate() const;

  static Result<Settings> from_json(std::string_view text);
  static Result<Settings> from_value(const json::Value& value);
  void to_json(json::Sink& sink) const;
  std::string to_json() const;
  json::Value to_value() const;

  bool operator==(const Settings&) const = default;
};

// Code carried by the failures of Settings::validate other than the hosted option checks'.
inline constexpr std::string_view kInvalidSettings = "invalid_settings";

}  // namespace kovra::agent_types::settings

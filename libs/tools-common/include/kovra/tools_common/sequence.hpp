#pragma once
// The action-sequence limits the contract fixes, the capture time and evidence metadata of a
// published computer observation, and the wire form of a screenshot.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::tools_common::sequence {

enum class Kind : std::uint8_t { browser, computer };

struct Limits {
  std::uint64_t max_actions = 0;
  std::uint64_t deadline_seconds = 0;
  bool operator==(const Limits&) const = default;
};

// From `BrowserSequence` or `ComputerSequence` of the tool contract.
Limits limits(Kind kind);

// Sets `captured_at_ms` (milliseconds since the Unix epoch, null before it), in place when present.
void stamp_capture(json::Object& observation,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {source, id, captured_at_ms, source_observation_id, session_generation, document_id, scope,
// coverage}, copied from the observation, null where missing.
json::Value observation_metadata(std::string_view source, const json::Value& observation);

// A screenshot as the computer host server sends it.
struct WireScreenshot {
  std::string mime;
  std::string base64;

  static WireScreenshot from_screenshot(std::string_view bytes, std::string_view mime);
  json::Value to_value() const;
  bool operator==(const WireScreenshot&) const = default;
};

}  // namespace kovra::tools_common::sequence

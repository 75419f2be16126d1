#pragma once
// The three refusals and failures a device surface raises, and the fixed answer the model gets for
// each, so that it learns whether any input reached the device and what to do next. They travel
// inside kovra::Error as typed failures and are recognised by type, never by their text.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_common::device_error {

// An action refused before any input was dispatched. Text form: the message.
struct Rejected {
  static constexpr std::string_view kType = "Rejected";
  std::string message;

  Error error() const;
  static std::optional<Rejected> from(const Error& error);
  std::string debug() const;  // Rejected("…")
  bool operator==(const Rejected&) const = default;
};

// An action that names a stale, unpublished or out-of-scope observation, target or crop.
// Text form: "{code}: {reason}".
struct ObservationRejected {
  static constexpr std::string_view kType = "ObservationRejected";
  std::string code;  // snake_case
  std::string reason;

  std::string text() const;
  Error error() const;
  static std::optional<ObservationRejected> from(const Error& error);
  std::string debug() const;  // ObservationRejected { code: "…", reason: "…" }
  json::Value response() const;
  bool operator==(const ObservationRejected&) const = default;
};

// A read-only observation that failed for any other reason. Text form:
// "{source}_observation_failed: {reason}".
struct ObservationFailed {
  static constexpr std::string_view kType = "ObservationFailed";
  std::string source;  // the surface, such as "desktop"
  std::string reason;

  std::string text() const;
  Error error() const;
  static std::optional<ObservationFailed> from(const Error& error);
  std::string debug() const;  // ObservationFailed { source: "…", reason: "…" }
  json::Value response() const;
  bool operator==(const ObservationFailed&) const = default;
};

// The answer to an action rejected before input dispatch.
json::Value response(std::string_view message);

// The answer for an error that holds one of the three records (Rejected first, then
// ObservationRejected, then ObservationFailed); nothing for any other error.
std::optional<json::Value> response_for(const Error& error);

}  // namespace kovra::tools_common::device_error

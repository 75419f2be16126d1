#pragma once
// The params records of the run methods and of the two cursor reads.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::runtime::protocol {

// How input joins a running run.
enum class InputKind : std::uint8_t { steer, follow_up };
inline constexpr std::array<std::string_view, 2> kInputKindNames = {"steer", "follow_up"};
inline std::span<const std::string_view> enum_names(InputKind) { return kInputKindNames; }

// A new run. Stored copies of a request hold all seven members in this order, absent ones as null.
struct RunStartParams {
  std::optional<std::string> project_id;
  std::optional<std::string> resume_run_id;
  std::optional<agent_types::settings::Settings> settings;
  Permissions permissions;
  std::string client_request_id;
  std::optional<std::string> conversation_id;
  std::string prompt;

  bool operator==(const RunStartParams&) const = default;
};

struct ResumeRun {
  std::string run_id;
  std::string request_id;
  std::uint64_t generation = 0;

  bool operator==(const ResumeRun&) const = default;
};

struct RunIdParams {
  std::string run_id;

  bool operator==(const RunIdParams&) const = default;
};

struct RunModelParams {
  std::string run_id;
  agent_types::settings::Settings settings;

  bool operator==(const RunModelParams&) const = default;
};

struct RunLookupParams {
  std::string client_request_id;

  bool operator==(const RunLookupParams&) const = default;
};

struct RunInputParams {
  std::string run_id;
  std::string client_request_id;
  InputKind kind;
  std::string text;

  bool operator==(const RunInputParams&) const = default;
};

struct RunGrantParams {
  std::string run_id;
  std::uint32_t expected_revision = 0;
  Permissions permissions;

  bool operator==(const RunGrantParams&) const = default;
};

struct AfterParams {
  std::uint64_t after = 0;

  bool operator==(const AfterParams&) const = default;
};

}  // namespace kovra::runtime::protocol

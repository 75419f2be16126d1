#pragma once
// The params records with which the user answers and forgets approvals.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

// How long an approval is remembered.
enum class Remember : std::uint8_t { task, always };
inline constexpr std::array<std::string_view, 2> kRememberNames = {"task", "always"};
inline std::span<const std::string_view> enum_names(Remember) { return kRememberNames; }

// What a remembered approval names.
enum class TargetKind : std::uint8_t { app, origin };
inline constexpr std::array<std::string_view, 2> kTargetKindNames = {"app", "origin"};
inline std::span<const std::string_view> enum_names(TargetKind) { return kTargetKindNames; }

// The kind of step a remembered approval allows.
enum class StepGroup : std::uint8_t { navigate, text, shortcut, open };
inline constexpr std::array<std::string_view, 4> kStepGroupNames = {"navigate", "text", "shortcut", "open"};
inline std::span<const std::string_view> enum_names(StepGroup) { return kStepGroupNames; }

struct ApprovalResolveParams {
  std::string approval_id;
  bool approved = false;
  std::optional<Remember> remember;

  bool operator==(const ApprovalResolveParams&) const = default;
};

// One remembered approval; also the form in which the remembered ones are listed.
struct RememberedEntry {
  TargetKind kind;
  std::string id;
  StepGroup group;

  bool operator==(const RememberedEntry&) const = default;
};

// Forgets one remembered approval, or all of them when `entry` is not given.
struct ApprovalForgetParams {
  std::optional<RememberedEntry> entry;

  bool operator==(const ApprovalForgetParams&) const = default;
};

}  // namespace kovra::runtime::protocol

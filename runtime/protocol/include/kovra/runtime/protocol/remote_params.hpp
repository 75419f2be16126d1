/*
 * Plain value types carry the requests for the remote link, for commands that arrive through it
 * and for the interface's control of it. Configurations, permissions, commands and results stay as
 * JSON values, so these structs do not depend on their inner shape. A control request is one
 * action plus an optional value, with the action read by its wire name. Required and optional
 * members are settled in remote_params_codecs.hpp.
 */
#pragma once
// The params records of the remote link, remote commands and their control.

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

// What the interface asks of Remote.
enum class RemoteControlAction : std::uint8_t {
  // The numeric order matters: each enumerator's value is its index in the name table below.
  status,
  enable,
  disable,
  devices,
  overview,
  overview_watch,
  preferences,
  revoke,
  capabilities,
  conversations,
  conversation,
  receipt,
  command,
  upload,
  watch,
  unwatch,
  draft_get,
  draft_save,
  draft_move,
  unlink,
  restore,
  resource_get
};
// A name stands at its enumerator's position: overview_watch is 5 and entry 5 is "overview.watch".
// Insert or remove in both places together; the array size of 22 does not reveal two swapped
// names. Several wire names use a dot where the enumerator has an underscore.
inline constexpr std::array<std::string_view, 22> kRemoteControlActionNames = {
    "status",       "enable",        "disable",      "devices", "overview", "overview.watch", "preferences", "revoke",
    "capabilities", "conversations", "conversation", "receipt", "command",  "upload",         "watch",       "unwatch",
    "draft.get",    "draft.save",    "draft.move",   "unlink",  "restore",  "resource.get"};
// Only the argument's type matters, as it picks this overload among those of the other enums.
inline std::span<const std::string_view> enum_names(RemoteControlAction) { return kRemoteControlActionNames; }

struct RemoteConfigureParams {
  bool enabled = false;
  json::Value configuration;

  bool operator==(const RemoteConfigureParams&) const = default;
};

struct RemoteValidateParams {
  // Unsigned, unlike the signed expected_revision of the project records.
  std::uint64_t grant_revision = 0;
  json::Value permissions;
  std::optional<std::string> run_id;

  bool operator==(const RemoteValidateParams&) const = default;
};

struct RemoteAdmitParams {
  json::Value command;
  std::string expires_at;

  bool operator==(const RemoteAdmitParams&) const = default;
};

// `result` may be any value, null included; an absent one reads as null.
struct RemoteFinishParams {
  std::string command_id;
  json::Value result;
  std::optional<std::string> error;
  // Nullopt means that nothing was said about certainty, which is not the same as false.
  std::optional<bool> uncertain;

  bool operator==(const RemoteFinishParams&) const = default;
};

struct RemoteCommandParams {
  json::Value command;

  bool operator==(const RemoteCommandParams&) const = default;
};

struct RemoteControlParams {
  // Without an initializer, it must be set by code that builds the record directly.
  RemoteControlAction action;
  std::optional<json::Value> value;

  bool operator==(const RemoteControlParams&) const = default;
};

struct RemoteReconcileParams {
  std::string command_id;

  bool operator==(const RemoteReconcileParams&) const = default;
};

}  // namespace kovra::runtime::protocol

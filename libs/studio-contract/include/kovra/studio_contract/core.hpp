#pragma once
// The Studio core, the process that owns a Studio's state and publishes its actions, and the source
// of those actions. A native core's entry is a template naming one executable per platform; a
// worker core's entry is the JavaScript file built from its TypeScript.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_contract {

enum class StudioCoreKind : std::uint8_t { native, worker };
enum class StudioCoreProtocol : std::uint8_t { mcp_stdio };  // "mcp-stdio"
enum class StudioActionSource : std::uint8_t { core };

std::string_view core_kind_name(StudioCoreKind kind);
std::string_view core_protocol_name(StudioCoreProtocol protocol);
std::string_view action_source_name(StudioActionSource source);

// The six platform keys, in the order the manifest rules try them.
inline constexpr std::array<std::string_view, 6> kPlatformKeys = {
    "linux-x86_64", "linux-aarch64", "macos-x86_64", "macos-aarch64", "windows-x86_64", "windows-aarch64"};

// The key of the computer this program runs on.
std::string_view current_platform_key();

// The text in a native entry that stands for a platform key.
inline constexpr std::string_view kPlatformTemplate = "{os}-{arch}";

struct StudioCore {
  StudioCoreKind kind = StudioCoreKind::worker;
  std::string entry;
  std::optional<std::string> source;  // worker only: the TypeScript bundled into `entry`
  StudioCoreProtocol protocol = StudioCoreProtocol::mcp_stdio;

  // The package path of the core's program for a platform key: a worker's entry as it stands; a
  // native entry with every "{os}-{arch}" replaced by the key, and ".exe" added for "windows-" keys.
  std::string entry_for(std::string_view platform_key) const;

  static Result<StudioCore> from_value(const json::Value& value);
  static Result<StudioCore> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioCore
  bool operator==(const StudioCore&) const = default;
};

// Definitions StudioCoreKind, StudioCoreProtocol and StudioActionSource.
json::Value core_kind_schema();
json::Value core_protocol_schema();
json::Value action_source_schema();

}  // namespace kovra::studio_contract

#pragma once
// The task grant as the desktop protocol carries it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/runtime/import_records.hpp"

namespace kovra::runtime::protocol {

// The level of a grant.
enum class PermissionMode : std::uint8_t { read_only, supervised, scoped, full_access };
inline constexpr std::array<std::string_view, 4> kPermissionModeNames = {"read_only", "supervised", "scoped",
                                                                         "full_access"};
inline std::span<const std::string_view> enum_names(PermissionMode) { return kPermissionModeNames; }

// Shell access: none, sandboxed, or on the host.
enum class ShellAccess : std::uint8_t { disabled, sandbox, host };
inline constexpr std::array<std::string_view, 3> kShellAccessNames = {"disabled", "sandbox", "host"};
inline std::span<const std::string_view> enum_names(ShellAccess) { return kShellAccessNames; }

// The attachment record is the runtime's one; `kind` is read as any text, the grant check holds
// it to file and directory.
using Attachment = runtime::Attachment;

// What a run may do. Members absent from a grant read as the defaults below; counts, lengths and uniqueness are the
// schema's to check.
struct Permissions {
  std::uint32_t version = 0;
  std::uint32_t revision = 0;
  PermissionMode mode = PermissionMode::read_only;
  std::vector<std::string> origins;
  bool desktop = false;
  bool temporary_input_source = false;
  std::vector<std::string> mcp_tools;
  std::optional<std::string> workspace;
  std::optional<std::string> working_directory;
  std::vector<Attachment> attachments;
  ShellAccess shell = ShellAccess::disabled;
  bool network = false;
  bool keep_preview = false;

  bool operator==(const Permissions&) const = default;
};

}  // namespace kovra::runtime::protocol

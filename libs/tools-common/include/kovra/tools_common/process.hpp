#pragma once
// The pieces every starter of a child process uses, and that the task policy reports to the
// model: the child's PATH, the account's login shell and folders, the graphical-session variables
// a child may inherit with the check that guards them, a read-only resource folder lent to a
// sandboxed command, the excerpt of a command shown as progress, and fresh identifiers.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_common {

// A new version 4 UUID in lower-case hyphenated text.
std::string id();

namespace process {

// The six variables of a graphical host session, in this order.
inline constexpr std::array<std::string_view, 6> kGraphicalSessionVariables = {
    "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "XDG_CURRENT_DESKTOP"};

// Variable name to value, ordered by name.
using GraphicalEnvironment = std::map<std::string, std::string>;

// A variable of the process environment, or nothing.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> environment_variable(std::string_view name);

// The inherited PATH's absolute entries, then each standard folder it lacks.
std::string child_path(const std::optional<std::string>& inherited);
std::string child_path();

enum class UserFolder : std::uint8_t { temporary, cache };
// The canonical path of the account's own temporary or cache folder; "Account folder unavailable"
// when it cannot be had.
Result<std::string> user_folder(UserFolder kind);

// The account's login shell when it names a regular file by an absolute path; "/bin/zsh" otherwise.
std::string account_shell(const std::optional<std::string>& password_entry_shell);
std::string account_shell();

// The graphical-session variables that are set with a usable value.
GraphicalEnvironment desktop_environment(const EnvironmentLookup& lookup);
GraphicalEnvironment desktop_environment();

// "Sandbox cannot inherit a graphical host session" or "Child environment contains an unapproved
// variable" when the child must not get this environment.
Result<void> validate_desktop_environment(const GraphicalEnvironment& environment, bool sandboxed);

// A resource folder lent to a sandboxed command for reading: named by its 64-digit content hash,
// pinned by device and inode.
struct ReadOnlyResource {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string hash;

  // "skill_mount_invalid" for a badly named or non-directory folder; the system's text when it
  // cannot be examined.
  static Result<ReadOnlyResource> from_path(std::string_view path);
  json::Value to_value() const;
  bool operator==(const ReadOnlyResource&) const = default;
};

// At most the first 2000 characters without control and bidirectional formatting characters,
// followed by "\n…" when more follows; nothing when blank.
std::optional<std::string> progress_excerpt(std::string_view text);

}  // namespace process
}  // namespace kovra::tools_common

#pragma once
// The task grant: what the person allowed one run to do. Its checks (with sentences for the
// person), its effective form under full access, the decisions for one MCP call or one browser
// action, whether its shell can run here, and the description of grant, environment and policy
// that the model reads.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/process.hpp"

namespace kovra::tools_common::permissions {

enum class PermissionMode : std::uint8_t { read_only, supervised, scoped, full_access };
inline constexpr std::array<std::string_view, 4> kPermissionModeNames = {"read_only", "supervised", "scoped",
                                                                         "full_access"};
inline std::span<const std::string_view> enum_names(PermissionMode) { return kPermissionModeNames; }

enum class ShellMode : std::uint8_t { disabled, sandbox, host };
inline constexpr std::array<std::string_view, 3> kShellModeNames = {"disabled", "sandbox", "host"};
inline std::span<const std::string_view> enum_names(ShellMode) { return kShellModeNames; }

enum class GrantDecision : std::uint8_t { Allow, Review, Deny };

// A file or folder attached to a request, read-only. The texts are kept as given (`kind` too, which
// the grant check holds to "file" and "directory"): whoever opens `path` must confine it again.
struct Attachment {
  std::string path;
  std::string name;
  std::string kind;

  static Result<Attachment> from_json(std::string_view text);
  static Result<Attachment> from_value(const json::Value& value);
  bool operator==(const Attachment&) const = default;
};

// What the grant's operations read of the machine. Each may be left empty: no sandbox, no
// display, the process's own environment, the account's login shell.
struct Host {
  std::function<bool()> sandbox_available;   // the shell sandbox can start here
  std::function<bool()> display_available;   // a main display is present
  process::EnvironmentLookup environment;    // PATH, HOME and the graphical-session variables
  std::function<std::string()> login_shell;  // the account's login shell
};

inline constexpr std::size_t kMaxOrigins = 32;
inline constexpr std::size_t kMaxMcpTools = 1024;
inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::size_t kMaxPathBytes = 4096;

// Members are written in this order, all thirteen, an absent path as null.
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
  ShellMode shell = ShellMode::disabled;
  bool network = false;
  bool keep_preview = false;

  // The first rule the grant breaks, with its sentence (code "permissions_invalid"), or the
  // system's or the URL parser's own text; attachments are checked on disk.
  Result<void> validate() const;
  // Under full access: the whole file system, the host shell, the network and the desktop.
  Permissions effective(const Host& host = {}) const;
  GrantDecision mcp_effect(std::string_view tool_id, agent_types::Effect effect) const;
  // `kind` is a browser action kind of the tool contract; `page` the address it works on, or "".
  GrantDecision browser(std::string_view kind, std::string_view page) const;
  bool shell_available(const Host& host = {}) const;
  // {grant, execution_environment, host_graphical_session, policy}.
  json::Value model_context(const Host& host = {}) const;

  json::Value to_value() const;
  static Result<Permissions> from_value(const json::Value& value);

  bool operator==(const Permissions&) const = default;
};

// The one policy text every grant's model context carries.
extern const std::string_view kPolicy;

// The processor architecture this program was built for ("x86_64", "aarch64").
std::string_view build_architecture();

}  // namespace kovra::tools_common::permissions

// Task grant checks, the effective grant, and the decisions for MCP calls and browser actions.

#include "kovra/tools_common/permissions.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kovra/base/path_components.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/tools_common/permissions_codecs.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::tools_common::permissions {
namespace {

// Shared by the refusals of the grant's content; failures to reach an attachment on disk use
// "attachment_unreadable" instead.
constexpr std::string_view kRefused = "permissions_invalid";

// Looks at the text only: the path need not exist, and ".." segments are not resolved. A path of
// exactly kMaxPathBytes passes.
bool absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.size() <= kMaxPathBytes;
}

// Text checks come first, so the file system is touched only for a well-formed entry. The name
// limit counts bytes, not characters: 1024 pass, 1025 do not.
Result<void> check_attachment(const Attachment& a) {
  if (!absolute_path(a.path) || a.name.empty() || a.name.size() > 1024) {
    return Error::coded(kRefused, "Tệp đính kèm không hợp lệ.");
  }
  if (a.kind != "file" && a.kind != "directory") return Error::coded(kRefused, "Loại tài nguyên không hợp lệ.");
  // With a null buffer realpath allocates the result with malloc, hence the free deleter. On
  // failure errno has to be read before another call can change it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(a.path.c_str(), nullptr), &std::free);
  if (!resolved) return Error::coded("attachment_unreadable", std::strerror(errno));
  const std::string_view canonical(resolved.get());
  // Equal text is the quick case; otherwise the components are compared, so a difference in
  // spelling alone is no reason to refuse. A symbolic link along the way leads to other components
  // and is refused.
  if (canonical != a.path && path_text::components(canonical) != path_text::components(a.path)) {
    return Error::coded(kRefused, "Tài nguyên đã đổi vị trí; vui lòng đính kèm lại.");
  }
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0) return Error::coded("attachment_unreadable", std::strerror(errno));
  // Only two kinds got past the check above, so anything but "file" means "directory" here. A
  // socket or a device fits neither.
  const bool fits = a.kind == "file" ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  if (!fits) return Error::coded(kRefused, "Tài nguyên đã thay đổi; vui lòng đính kèm lại.");
  return ok();
}

// Exactly scheme "://" host [":" port] of an http or https origin, as a browser serializes it.
Result<void> check_origin(const std::string& origin) {
  KOVRA_TRY(const web::Url url, web::parse(origin));
  const bool web = url.scheme == "http" || url.scheme == "https";
  if (!web || url.credentials || url.origin() != origin)
    return Error::coded(kRefused, "Nhập origin đầy đủ, ví dụ https://example.com.");
  return ok();
}

// A host that supplies its own environment replaces the process environment entirely; a name it
// lacks is not looked up again there.
std::optional<std::string> lookup(const Host& host, std::string_view name) {
  return host.environment ? host.environment(name) : process::environment_variable(name);
}

}  // namespace

Result<Attachment> Attachment::from_json(std::string_view text) { return json::read_text<Attachment>(text); }
Result<Attachment> Attachment::from_value(const json::Value& value) { return json::read_value<Attachment>(value); }

json::Value Permissions::to_value() const { return json::to_json_value(*this); }
Result<Permissions> Permissions::from_value(const json::Value& value) { return json::read_value<Permissions>(value); }

// The first failure is returned. The size limits are checked before the lists are walked, which
// bounds the work on attachments and origins. As attachments are checked on disk, the same grant
// can pass now and fail later.
Result<void> Permissions::validate() const {
  if (version != 3 || revision == 0) return Error::coded(kRefused, "Cần cấp quyền phiên bản 3 cho tác vụ này.");
  if (origins.size() > kMaxOrigins || mcp_tools.size() > kMaxMcpTools) {
    return Error::coded(kRefused, "Phạm vi quyền quá lớn.");
  }
  if (attachments.size() > kMaxAttachments) return Error::coded(kRefused, "Tối đa 20 tệp hoặc thư mục.");
  for (const auto& attachment : attachments) KOVRA_TRY_VOID(check_attachment(attachment));
  if (workspace && !absolute_path(*workspace)) return Error::coded(kRefused, "Chọn đường dẫn dự án đầy đủ.");
  // A working directory without a workspace is refused in this branch, and the other branch
  // refuses an enabled shell without one, so after both a shell implies a workspace.
  if (working_directory) {
    if (!absolute_path(*working_directory)) return Error::coded(kRefused, "Thư mục làm việc không hợp lệ.");
    if (!workspace) return Error::coded(kRefused, "Thư mục làm việc cần phạm vi file.");
  } else if (!workspace && shell != ShellMode::disabled) {
    return Error::coded(kRefused, "Chọn dự án trước khi bật shell.");
  }
  for (const auto& origin : origins) KOVRA_TRY_VOID(check_origin(origin));
  return ok();
}

// Works on a copy, so the stored grant keeps what was actually chosen. Modes other than full
// access come back unchanged.
Permissions Permissions::effective(const Host& host) const {
  Permissions out = *this;
  if (mode != PermissionMode::full_access) return out;
  // Must run before the workspace is widened to "/" below, or the chosen project would be lost as
  // the starting directory. With workspace "/srv/app" and no working directory, the result works
  // in "/srv/app" with workspace "/".
  if (!out.working_directory) {
    if (out.workspace) {
      out.working_directory = out.workspace;
    } else if (auto home = lookup(host, "HOME"); home && unicode::is_valid_utf8(*home)) {
      // Without a project the home directory serves; if HOME is unset or not valid UTF-8, the
      // working directory stays absent.
      out.working_directory = std::move(*home);
    }
  }
  out.workspace = "/";
  // Together with `network` below, this is what shell_available asks for under full access.
  out.shell = ShellMode::host;
  out.network = true;
  out.desktop = true;
  out.temporary_input_source = true;
  return out;
}

GrantDecision Permissions::mcp_effect(std::string_view tool_id, agent_types::Effect effect) const {
  // Comes before everything else: a tool that is not listed is denied even for reading and even
  // under full access.
  if (std::find(mcp_tools.begin(), mcp_tools.end(), tool_id) == mcp_tools.end()) return GrantDecision::Deny;
  if (effect == agent_types::Effect::read) return GrantDecision::Allow;
  switch (mode) {
    case PermissionMode::full_access:
      return GrantDecision::Allow;
    case PermissionMode::read_only:
      return GrantDecision::Deny;
    case PermissionMode::supervised:
      return GrantDecision::Review;
    case PermissionMode::scoped:
      break;
  }
  // Reached only in scoped mode. Reads were allowed above, so a write passes and any remaining
  // effect goes to review.
  return effect == agent_types::Effect::write ? GrantDecision::Allow : GrantDecision::Review;
}

GrantDecision Permissions::browser(std::string_view kind, std::string_view page) const {
  constexpr std::array<std::string_view, 7> kReading = {"back",    "wait",     "hover",     "scroll",
                                                        "new_tab", "navigate", "select_tab"};
  // These kinds are allowed in each mode, read-only included, and without looking at the page.
  if (std::find(kReading.begin(), kReading.end(), kind) != kReading.end()) return GrantDecision::Allow;
  switch (mode) {
    case PermissionMode::read_only:
      return GrantDecision::Deny;
    case PermissionMode::supervised:
      return GrantDecision::Review;
    case PermissionMode::full_access:
      return GrantDecision::Allow;
    case PermissionMode::scoped:
      break;
  }
  auto url = web::parse(page);
  // A page address that cannot be parsed matches no granted origin, so the person is asked.
  if (!url) return GrantDecision::Review;
  const auto origin = url->origin();
  if (origin && std::find(origins.begin(), origins.end(), *origin) != origins.end()) return GrantDecision::Allow;
  return GrantDecision::Review;
}

bool Permissions::shell_available(const Host& host) const {
  switch (shell) {
    case ShellMode::disabled:
      return false;
    case ShellMode::sandbox:
      // The probe is tested for presence before it is called, and comes last so that it runs only
      // when the mode and workspace already permit a sandbox.
      return (mode == PermissionMode::supervised || mode == PermissionMode::scoped) && workspace.has_value() &&
             host.sandbox_available && host.sandbox_available();
    case ShellMode::host:
      // A host shell also needs `network`; effective() sets both, so asking an unexpanded grant
      // can give a different answer.
      return mode == PermissionMode::full_access && network;
  }
  // Reached only if `shell` holds a value outside the enumerators.
  return false;
}

// Settled by the preprocessor, so it names the architecture the program was built for, which under
// emulation differs from that of the machine.
std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace kovra::tools_common::permissions

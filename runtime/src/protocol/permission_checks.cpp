// Task grant validation, rule by rule in a fixed order, and the effective grant.

#include "kovra/runtime/protocol/permission_checks.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/url/parse.hpp>

namespace kovra::runtime::protocol {
namespace {

// Rule violations share this one code and differ in their sentence. Failures of the system calls
// and of URL parsing use codes of their own.
Error refused(std::string_view sentence) { return Error("permissions_invalid", std::string(sentence)); }

// Checks the form only: a leading slash and a length in bytes. It neither looks at the disk nor
// resolves `..`.
bool absolute_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.size() <= kMaxPathBytes;
}

// Empty pieces are skipped, so "/a//b/" and "/a/b" both give "a", "b", while "." and ".." stay as
// pieces. The views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

Result<void> check_attachment(const Attachment& a) {
  if (!absolute_path(a.path) || a.name.empty() || a.name.size() > 1024) {
    return refused("Tệp đính kèm không hợp lệ.");
  }
  if (a.kind != "file" && a.kind != "directory") return refused("Loại tài nguyên không hợp lệ.");
  // `realpath` resolves links and fails for a path that does not exist. With a null buffer it
  // allocates the result with `malloc`, hence `free` as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(a.path.c_str(), nullptr), &std::free);
  if (!resolved) return Error("attachment_unreadable", std::strerror(errno));
  const std::string_view canonical(resolved.get());
  // Comparing by components forgives extra slashes: "/a/b/" resolves to "/a/b" and passes. A path
  // through a symbolic link or with ".." resolves to other components and is refused.
  if (canonical != a.path && components(canonical) != components(a.path)) {
    return refused("Tài nguyên đã đổi vị trí; vui lòng đính kèm lại.");
  }
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0) return Error("attachment_unreadable", std::strerror(errno));
  // The kind was limited to two values above, so whatever is not "file" must be a directory here.
  // Sockets, devices and pipes fit neither.
  const bool fits = a.kind == "file" ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  if (!fits) return refused("Tài nguyên đã thay đổi; vui lòng đính kèm lại.");
  return ok();
}

// An origin is exactly scheme "://" host [":" port], http or https, without user information.
Result<void> check_origin(const std::string& origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return Error("origin_invalid", url.error().message());
  const auto scheme = url->scheme();
  const bool web = scheme == "http" || scheme == "https";
  std::string host(url->encoded_host());
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string serialized = std::string(scheme) + "://" + host;
  if (url->has_port()) {
    const bool default_port = (scheme == "http" && url->port() == "80") || (scheme == "https" && url->port() == "443");
    if (!default_port) serialized += ":" + std::string(url->port());
  }
  if (!web || url->has_userinfo() || serialized != origin) {
    return refused("Nhập origin đầy đủ, ví dụ https://example.com.");
  }
  return ok();
}

}  // namespace

// The first broken rule decides the error. The counts are checked before the lists are walked, so
// an oversized grant costs no file lookups.
Result<void> validate_permissions(const Permissions& grant) {
  if (grant.version != 3 || grant.revision == 0) return refused("Cần cấp quyền phiên bản 3 cho tác vụ này.");
  if (grant.origins.size() > kMaxOrigins || grant.mcp_tools.size() > kMaxMcpTools) {
    return refused("Phạm vi quyền quá lớn.");
  }
  if (grant.attachments.size() > kMaxAttachments) return refused("Tối đa 20 tệp hoặc thư mục.");
  for (const auto& attachment : grant.attachments) KOVRA_TRY_VOID(check_attachment(attachment));
  if (grant.workspace && !absolute_path(*grant.workspace)) return refused("Chọn đường dẫn dự án đầy đủ.");
  // A working directory needs a workspace beside it. With neither, the grant is valid only while
  // the shell is disabled.
  if (grant.working_directory) {
    if (!absolute_path(*grant.working_directory)) return refused("Thư mục làm việc không hợp lệ.");
    if (!grant.workspace) return refused("Thư mục làm việc cần phạm vi file.");
  } else if (!grant.workspace && grant.shell != ShellAccess::disabled) {
    return refused("Chọn dự án trước khi bật shell.");
  }
  for (const auto& origin : grant.origins) KOVRA_TRY_VOID(check_origin(origin));
  return ok();
}

// Modes other than full access come back unchanged.
Permissions effective_permissions(Permissions grant) {
  if (grant.mode != PermissionMode::full_access) return grant;
  // This must come before the workspace is widened: a workspace of "/p" becomes the working
  // directory, and only then is replaced by "/". In the other order every such run would start in
  // "/". Without a workspace an absolute `HOME` is used, and failing that the directory stays
  // unset.
  if (!grant.working_directory) {
    if (grant.workspace) {
      grant.working_directory = grant.workspace;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && absolute_path(home)) {
      grant.working_directory = std::string(home);
    }
  }
  grant.workspace = "/";
  grant.shell = ShellAccess::host;
  grant.network = true;
  grant.desktop = true;
  grant.temporary_input_source = true;
  return grant;
}

}  // namespace kovra::runtime::protocol

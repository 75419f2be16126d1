// Opening a workspace, the path rule and the shared file operations of the files tool.

#include "kovra/tools_files/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kovra/base/sha256.hpp"
#include "kovra/tools_files/errors.hpp"
#include "kovra/tools_files/paths.hpp"

namespace kovra::tools_files {

namespace identity {

// Opens a workspace as held directory handles and decides which files its calls may reach. Root
// and working directory are made canonical once, at opening; files and folders are then opened
// beneath the root handle. Two checks guard an open: check_relative_path() judges the text
// beforehand, and refuse_withheld() asks the kernel afterwards where the opened descriptor really
// is. The second is needed because a link can lead an ordinary path into a withheld folder.
Result<std::string> canonical_directory_path(std::string_view path) {
  // A C string ends at its first NUL, so only the part before it would be resolved.
  if (path.find('\0') != std::string_view::npos) return system_error(EINVAL);
  const std::string text(path);
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (resolved == nullptr) return system_error(errno);
  std::string out(resolved);
  // realpath was given no buffer and allocated this one with malloc, so it is released here after
  // the copy.
  std::free(resolved);
  return out;
}

Result<json::Value> held_directory_identity(int fd) {
  KOVRA_TRY(struct stat st, status(fd));
  if (!S_ISDIR(st.st_mode)) return message_error(text::kExpectedDirectory);
  json::Object out;
  out.emplace("device", static_cast<std::uint64_t>(st.st_dev));
  out.emplace("inode", static_cast<std::uint64_t>(st.st_ino));
  return json::Value(std::move(out));
}

// Opens first and then asks the descriptor, so type, device and inode belong to one directory even
// if the path changes meanwhile.
Result<json::Value> directory_identity(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return system_error(EINVAL);
  const std::string text(path);
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  Fd owned(fd);
  return held_directory_identity(owned.get());
}

}  // namespace identity

// Keeps the spelling a directory was given under, for resolve() to recognise in later absolute
// paths. One with ".." is not kept: after a symbolic link, its text does not tell which directory
// it names.
std::optional<std::string> path_alias(std::string_view written, std::string_view canonical) {
  if (paths::same(written, canonical)) return std::nullopt;
  if (!paths::is_absolute(written)) return std::nullopt;
  for (auto part : paths::components(written)) {
    if (part == "..") return std::nullopt;
  }
  return std::string(written);
}

Result<Workspace> Workspace::open_with_directory(std::string_view root_arg, bool full_access,
                                                 std::optional<std::string_view> working_arg) {
  KOVRA_TRY(std::string root, identity::canonical_directory_path(root_arg));
  // Without full access "/" is refused as a root, since every absolute path would lie inside it.
  if (!full_access && paths::components(root).empty()) return message_error(text::kChooseProject);
  std::string working = root;
  if (working_arg) {
    KOVRA_TRY(auto canonical, identity::canonical_directory_path(*working_arg));
    working = std::move(canonical);
  }
  struct stat st {};
  // Both paths are canonical here, so a prefix in the text means the directory really lies beneath
  // the root.
  const auto relative = paths::strip_prefix(working, root);
  if (::stat(working.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !relative) {
    return message_error(text::kWorkingOutside);
  }
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  Workspace ws;
  ws.root_handle = Fd(fd);
  ws.root_alias = path_alias(root_arg, root);
  ws.working_alias = path_alias(working_arg ? *working_arg : root_arg, working);
  // The relative path is opened as the bytes it is: a name that is not UTF-8 is still that name,
  // never the root in its place.
  KOVRA_TRY(ws.working_handle, open_directory_beneath(ws.root_handle.get(), relative->empty() ? "." : *relative));
  // Moved only now, because the aliases above are compared with these strings.
  ws.root = std::move(root);
  ws.working_directory = std::move(working);
  ws.full_access = full_access;
  return ws;
}

bool equal_by_value(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    // Negative numbers are settled before the casts to unsigned; otherwise -1 would equal
    // 18446744073709551615.
    if (a.is_int64() && a.get_int64() < 0) return b.is_int64() && b.get_int64() == a.get_int64();
    if (b.is_int64() && b.get_int64() < 0) return false;
    const auto x = a.is_int64() ? static_cast<std::uint64_t>(a.get_int64()) : a.get_uint64();
    const auto y = b.is_int64() ? static_cast<std::uint64_t>(b.get_int64()) : b.get_uint64();
    return x == y;
  }
  // Must come after the numbers: the same value can be held as signed in one and unsigned in the
  // other, which are different kinds.
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    // With equal sizes and unique keys, finding each key of x in y is enough, so the order of
    // members does not matter.
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const auto* other = y.if_contains(m.key());
      if (other == nullptr || !equal_by_value(m.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!equal_by_value(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

Result<void> Workspace::verify_working_directory(const json::Value& expected) const {
  KOVRA_TRY(json::Value actual, identity::held_directory_identity(working_handle.get()));
  if (!equal_by_value(actual, expected)) return message_error(text::kIdentityChanged);
  return ok();
}

std::string hash(std::string_view bytes) { return sha256_hex(bytes); }

Result<std::string> check_relative_path(bool full_access, std::string_view path) {
  if (paths::is_absolute(path)) {
    if (!full_access) return message_error(text::kPathOutside);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  }
  // Only a whole ".." component is refused, with full access as well; "a..b" passes. With full
  // access "/etc/hosts" comes out as "etc/hosts" and "/" as ".".
  for (auto part : paths::components(path)) {
    if (part == "..") return message_error(text::kPathOutside);
  }
  if (path.empty()) return std::string(".");
  return std::string(path);
}

void Workspace::withhold(std::string_view folder) {
  auto canonical = identity::canonical_directory_path(folder);
  // A folder that cannot be resolved, for example because it does not exist yet, is kept as
  // written. The canonical form is preferred because is_withheld() compares with the path the
  // kernel reports.
  std::string path = canonical ? std::move(*canonical) : std::string(folder);
  if (!paths::is_absolute(path)) return;
  auto below_root = paths::strip_prefix(path, root);
  if (!below_root) return;  // out of reach beneath the root, or holding it
  withheld.push_back(std::move(path));
}

namespace {

// Where the open file is now, as the kernel names it.
std::optional<std::string> place_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a completely filled buffer may be
    // incomplete and is doubled for another try.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool is_withheld(const Workspace& workspace, const Fd& fd) {
  if (workspace.withheld.empty()) return false;
  const auto place = place_of(fd.get());
  // A file whose place cannot be told counts as withheld.
  if (!place || !paths::is_absolute(*place)) return true;
  for (const auto& folder : workspace.withheld) {
    if (paths::strip_prefix(*place, folder)) return true;
  }
  return false;
}

}  // namespace

Result<void> refuse_withheld(const Workspace& workspace, const Fd& fd) {
  if (is_withheld(workspace, fd)) return message_error(text::kPathOutside);
  return ok();
}

// For a path that does not exist yet, the nearest existing ancestor is tested: with only "a"
// present, "a/b/new" is tried, then "a/b", then "a". The path must be relative, as
// check_relative_path() returns it, so that the walk ends at ".".
Result<void> check_reachable(const Workspace& call, std::string_view path) {
  if (call.withheld.empty()) return ok();
  std::string at(path);
  for (;;) {
    auto opened = open_beneath(call.root_handle.get(), at, O_PATH);
    if (opened) return refuse_withheld(call, *opened);
    const int e = error_number(opened.error());
    if ((e != ENOENT && e != ENOTDIR) || paths::same(at, ".")) return ok();  // the operation reports it
    at = paths::parent_of(at);
  }
}

Result<Fd> open_folder(const Workspace& workspace, std::string_view path) {
  KOVRA_TRY(Fd dir, open_directory_beneath(workspace.root_handle.get(), path));
  KOVRA_TRY_VOID(refuse_withheld(workspace, dir));
  return dir;
}

Result<OpenFile> open_regular_file(const Workspace& workspace, std::string_view path) {
  KOVRA_TRY(std::string relative, check_relative_path(workspace.full_access, path));
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is then asked of
  // the descriptor itself, so it holds for the very file that will be read.
  KOVRA_TRY(Fd fd, open_beneath(workspace.root_handle.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  KOVRA_TRY_VOID(refuse_withheld(workspace, fd));
  KOVRA_TRY(struct stat st, status(fd.get()));
  if (!S_ISREG(st.st_mode)) return message_error(text::kNotRegular);
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::string> read_whole_file(Fd fd) {
  // The extra byte tells a file of exactly the limit from a larger one, including one that grew
  // after its size was taken.
  KOVRA_TRY(std::string bytes, read_up_to(fd.get(), kWholeFileLimit + 1));
  if (bytes.size() > kWholeFileLimit) return message_error(text::kFileTooLarge);
  return bytes;
}

}  // namespace kovra::tools_files

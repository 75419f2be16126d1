// Child environments on Linux: the standard folders of a Debian system, the account's entry in
// the password database, its own temporary folder under /tmp and its XDG cache folder.

#include "kovra/tools_common/process.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "kovra/base/path_components.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::tools_common {

std::string id() { return uuid::v4(); }

namespace process {
namespace {

// child_path appends these in this order, after the inherited entries, so an inherited folder wins
// when both hold a program of the same name.
constexpr std::array<std::string_view, 5> kStandardFolders = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin",
                                                              "/sbin"};
constexpr std::string_view kFallbackPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// The limit counts bytes and is inclusive: 4096 bytes pass, 4097 do not. Reading the session and
// validating it share this limit.
constexpr std::size_t kMaxVariableBytes = 4096;

// Equal text settles it quickly; otherwise the parsed components are compared, so two spellings
// that parse alike count as one folder.
bool same_path(std::string_view a, std::string_view b) {
  return a == b || path_text::components(a) == path_text::components(b);
}

constexpr std::string_view kFolderUnavailable = "Account folder unavailable";

// realpath allocates the result itself when given a null buffer, hence the free deleter. It fails
// for a path that does not exist, so callers make their folder before they call this.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// HOME counts only when absolute; otherwise the password entry of the effective user decides. The
// entry's strings point into the local buffer, so the folder is copied out before returning.
std::optional<std::string> home_folder() {
  if (auto home = environment_variable("HOME"); home && !home->empty() && home->front() == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return value 0 and a null result, so both must be tested.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::string(found->pw_dir);
}

// /tmp/kovra-<euid>, made 0700 when missing; it must be a directory of ours, not a link.
Result<std::string> temporary_folder() {
  const std::string path = "/tmp/kovra-" + std::to_string(::geteuid());
  // EEXIST is no failure, since a folder from an earlier run is used again. Whether that existing
  // entry is acceptable is settled by the lstat test that follows.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::coded("account_folder_unavailable", kFolderUnavailable);
  }
  struct stat st {};
  // Any account can create names in /tmp, so an existing entry must prove itself. lstat looks at a
  // link instead of following it. The mask refuses any group or other permission: 0755 & 0077 is
  // 0055 and fails, 0700 gives 0 and passes.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return Error::coded("account_folder_unavailable", kFolderUnavailable);
  }
  auto resolved = canonical(path);
  if (!resolved) return Error::coded("account_folder_unavailable", kFolderUnavailable);
  return *resolved;
}

// $XDG_CACHE_HOME, else ~/.cache (made 0700 when the home folder lacks it); an account without a
// home folder (a service account's /nonexistent) gets a cache folder inside its temporary one.
Result<std::string> cache_folder() {
  std::optional<std::string> path = environment_variable("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is treated as unset. An absolute one is used as given and is not
  // created here, so a missing folder ends in the error below.
  if (!path || path->empty() || path->front() != '/') {
    auto home = home_folder();
    struct stat st {};
    if (home && ::stat(home->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      path = *home + "/.cache";
      (void)::mkdir(path->c_str(), 0700);
    } else {
      KOVRA_TRY(const std::string temporary, temporary_folder());
      path = temporary + "/cache";
      (void)::mkdir(path->c_str(), 0700);
    }
  }
  // The mkdir results above are ignored because an existing folder is the usual case. A folder
  // that really could not be made shows up here, when it fails to resolve.
  auto resolved = canonical(*path);
  if (!resolved) return Error::coded("account_folder_unavailable", kFolderUnavailable);
  return *resolved;
}

// A NUL would cut the value short in a C environment block, and the other tests keep out empty,
// oversized and non-UTF-8 values.
bool usable_value(std::string_view value) {
  return !value.empty() && value.size() <= kMaxVariableBytes && value.find('\0') == std::string_view::npos &&
         unicode::is_valid_utf8(value);
}

bool graphical_variable(std::string_view name) {
  return std::find(kGraphicalSessionVariables.begin(), kGraphicalSessionVariables.end(), name) !=
         kGraphicalSessionVariables.end();
}

// Drops control characters except tab and newline, DEL with the C1 range, and the marks that
// change the direction of displayed text. Only the character itself goes: an escape sequence such
// as ESC [31m leaves "[31m" behind, and CR LF becomes LF.
bool left_out(char32_t c) {
  if (c < 0x20) return c != U'\t' && c != U'\n';
  if (c >= 0x7F && c <= 0x9F) return true;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// getenv needs a terminated name, which a string_view does not promise, so the name is copied. The
// value is copied too, because a later change to the environment may invalidate the pointer.
std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Keeps the absolute entries in their order and then adds the standard folders not yet present.
// "bin::/opt/x:/usr/bin" keeps /opt/x and /usr/bin, then gains /usr/local/bin, /bin, /usr/sbin and
// /sbin. Empty and relative entries go because they would depend on the child's working directory.
std::string child_path(const std::optional<std::string>& inherited) {
  std::vector<std::string_view> entries;
  const std::string_view path = inherited ? std::string_view(*inherited) : std::string_view();
  std::size_t at = 0;
  // The bound includes the end of the text, so an empty PATH or a trailing colon gives one last
  // empty entry, which is dropped, and the missing colon then ends the loop.
  while (at <= path.size()) {
    const auto colon = path.find(':', at);
    const auto end = colon == std::string_view::npos ? path.size() : colon;
    const std::string_view entry = path.substr(at, end - at);
    if (!entry.empty() && entry.front() == '/') entries.push_back(entry);
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  for (std::string_view folder : kStandardFolders) {
    const bool present =
        std::any_of(entries.begin(), entries.end(), [&](std::string_view e) { return same_path(e, folder); });
    if (!present) entries.push_back(folder);
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out += ':';
    out += entries[i];
  }
  // Linux folder names may hold arbitrary bytes. One entry that is not UTF-8 discards the whole
  // list, not just that entry.
  if (!unicode::is_valid_utf8(out)) return std::string(kFallbackPath);
  return out;
}

std::string child_path() { return child_path(environment_variable("PATH")); }

Result<std::string> user_folder(UserFolder kind) {
  return kind == UserFolder::temporary ? temporary_folder() : cache_folder();
}

// Takes the given shell when it is absolute, valid UTF-8 and leads to a regular file. stat follows
// links, so a shell reached through a link qualifies.
std::string account_shell(const std::optional<std::string>& shell) {
  constexpr std::string_view kFallback = "/bin/zsh";
  if (!shell || shell->empty() || shell->front() != '/' || !unicode::is_valid_utf8(*shell))
    return std::string(kFallback);
  struct stat st {};
  if (::stat(shell->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(kFallback);
  return *shell;
}

// The shell comes from the password database, not from the SHELL variable. A failed lookup passes
// nullopt on, which selects the fallback.
std::string account_shell() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr) {
    return account_shell(std::nullopt);
  }
  return account_shell(std::string(found->pw_shell));
}

// A variable that is missing or unusable is left out without an error, so the result may hold
// fewer names than the list, or none.
GraphicalEnvironment desktop_environment(const EnvironmentLookup& lookup) {
  GraphicalEnvironment out;
  for (std::string_view name : kGraphicalSessionVariables) {
    auto value = lookup(name);
    if (value && usable_value(*value)) out.emplace(std::string(name), std::move(*value));
  }
  return out;
}

GraphicalEnvironment desktop_environment() { return desktop_environment(environment_variable); }

Result<void> validate_desktop_environment(const GraphicalEnvironment& environment, bool sandboxed) {
  // A sandboxed child may have no session variable at all, so this test comes before the names are
  // looked at.
  if (sandboxed && !environment.empty()) {
    return Error::coded("sandbox_graphical_session", "Sandbox cannot inherit a graphical host session");
  }
  for (const auto& [name, value] : environment) {
    if (!graphical_variable(name) || value.empty() || value.size() > kMaxVariableBytes ||
        value.find('\0') != std::string::npos) {
      return Error::coded("child_environment_unapproved", "Child environment contains an unapproved variable");
    }
  }
  return ok();
}

// The last component must be 64 hexadecimal digits and name a real directory. It becomes the hash,
// while device and inode identify the directory itself, independent of its path.
Result<ReadOnlyResource> ReadOnlyResource::from_path(std::string_view path) {
  const Error invalid = Error::coded("skill_mount_invalid");
  const auto parts = path_text::components(path);
  if (parts.empty()) return invalid;
  const std::string_view name = parts.back();
  const bool hex = name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex || name == "..") return invalid;
  const std::string text(path);
  struct stat st {};
  // A failed lstat is reported as unreadable with the system's reason. A link is not followed, so
  // a link to a directory is not a directory here and is invalid.
  if (::lstat(text.c_str(), &st) != 0) return Error::coded("skill_mount_unreadable", std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return invalid;
  ReadOnlyResource out;
  // The file system was asked with the original bytes; the stored path has undecodable ones
  // replaced so that it can go into JSON. For such a name the stored text differs from the name on
  // disk.
  out.path = unicode::is_valid_utf8(path) ? text : [&] {
    std::string replaced;
    for (std::size_t i = 0; i < path.size();) unicode::append(replaced, unicode::next(path, i));
    return replaced;
  }();
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.hash = std::string(name);
  return out;
}

json::Value ReadOnlyResource::to_value() const {
  json::Object out;
  out["path"] = path;
  out["device"] = device;
  out["inode"] = inode;
  out["hash"] = hash;
  return out;
}

// The limit counts kept characters, not bytes, and dropped ones do not use it up. Text with
// nothing visible gives nullopt.
std::optional<std::string> progress_excerpt(std::string_view text) {
  constexpr std::size_t kChars = 2000;
  std::string out;
  std::size_t kept = 0;
  bool more = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next(text, i);
    if (left_out(c)) continue;
    // The mark is set only when a further character would be kept. Exactly 2000 characters
    // followed by dropped controls therefore end without an ellipsis.
    if (kept == kChars) {
      more = true;
      break;
    }
    out.append(text.substr(start, i - start));
    ++kept;
  }
  if (unicode::is_blank(out)) return std::nullopt;
  if (more) out += "\n…";
  return out;
}

}  // namespace process
}  // namespace kovra::tools_common

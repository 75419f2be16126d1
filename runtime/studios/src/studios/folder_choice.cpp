// Checking a folder choice, and the folder views and entries.

#include "kovra/runtime/studios/folder_choice.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/localized_json.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
namespace sc = studio_contract;

// Plain errors, as every failure of the Studio service; the system's reason goes to the log.
constexpr std::string_view kUnavailable = "studio_folder_unavailable";
// Used for the file system root, for the home folder or a folder above it, and for an overlap with
// the protected folder.
constexpr std::string_view kTooBroad = "studio_folder_too_broad";

void log_cause(const std::error_code& ec) {
  // A path that exists but is not a directory fails without a system error, and then there is no
  // cause to log.
  if (!ec) return;
  logging::event(logging::Level::info,
                 json::Object{{"event", "studio_folder_unavailable"}, {"cause", logging::redact(ec.message())}});
}

// Whether `inner` is `outer` or lies inside it, by whole components.
bool within(const fs::path& inner, const fs::path& outer) {
  auto a = inner.begin();
  for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
    if (b->empty()) continue;  // a trailing separator
    // Comparing components keeps "/home/annex" from passing as inside "/home/ann", which a plain
    // text prefix would allow. An inner path that ends first, such as "/home" against "/home/ann",
    // is not inside.
    if (a == inner.end() || *a != *b) return false;
  }
  return true;
}

// canonical() follows links and needs the path to exist, so a missing folder gives nullopt.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Checked both ways, since a choice that contains the other folder reaches it just as one inside
// it does.
bool overlaps(const fs::path& choice, const fs::path& other) { return within(choice, other) || within(other, choice); }

}  // namespace

std::optional<fs::path> home_folder() {
  // An empty HOME names no folder; taking it as one would pass the real home folder.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() may return -1 when it has no fixed size to give, and the fallback size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // getpwuid_r() returns 0 with a null result when the user has no entry, so both have to be
  // tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into `buffer`, so the path is copied out before the buffer goes.
  return fs::path(found->pw_dir);
}

Result<std::string> check_folder_choice(const fs::path& chosen, const fs::path& protected_dir,
                                        const std::optional<fs::path>& home) {
  // System calls stop at a NUL byte, so the folder examined would not be the one named by the full
  // string.
  if (chosen.native().find('\0') != std::string::npos) return Error::coded(kUnavailable);
  std::error_code ec;
  const fs::path path = fs::canonical(chosen, ec);
  if (ec || !fs::is_directory(path, ec)) {
    log_cause(ec);
    return Error::coded(kUnavailable);
  }
  if (path == path.root_path()) return Error::coded(kTooBroad);
  if (home) {
    // With the home "/home/ann", the choices "/home/ann" and "/home" are refused, while
    // "/home/ann/docs" passes. A home that cannot be resolved skips this check.
    if (auto canonical_home = resolved(*home); canonical_home && within(*canonical_home, path)) {
      return Error::coded(kTooBroad);
    }
  }
  // A protected folder that does not exist yet cannot be resolved, so its path is compared as
  // given.
  const fs::path guarded = resolved(protected_dir).value_or(protected_dir);
  if (overlaps(path, guarded)) return Error::coded(kTooBroad);
  if (!unicode::is_valid_utf8(path.native())) return Error::coded(kUnavailable);
  // The resolved path is returned, not the one typed, so what gets stored is the folder that was
  // checked.
  return path.native();
}

json::Value folder_view(const sc::StudioFolder& request, const std::optional<std::string>& granted) {
  json::Object out;
  out.emplace("key", request.key);
  out.emplace("purpose", localized_json(request.purpose));
  out.emplace("access", sc::folder_access_name(request.access));
  out.emplace("path", granted ? json::Value(displayed_text(*granted)) : json::Value(nullptr));
  json::Value name = nullptr;
  if (granted) {
    // "/srv/docs" gives the name "docs". A path that ends in a separator, or the root, has an
    // empty last part and leaves the name null.
    const fs::path last = fs::path(*granted).lexically_normal().filename();
    if (!last.empty() && last != "." && last != "..") name = displayed_text(last.native());
  }
  out.emplace("name", std::move(name));
  return out;
}

void folder_env_entries(const std::vector<GrantedFolder>& folders, json::Object& out) {
  for (const auto& folder : folders) {
    std::string path;
    // Resolved again at each call. A folder that has since gone, or whose path is not valid UTF-8,
    // keeps its entry with an empty path, so the key is still present.
    if (auto now = resolved(folder.path); now && unicode::is_valid_utf8(now->native())) path = now->native();
    out[folder.key] = json::Object{{"path", std::move(path)}, {"access", sc::folder_access_name(folder.access)}};
  }
}

}  // namespace kovra::runtime::studios

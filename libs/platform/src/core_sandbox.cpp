// A core's command in the system sandbox's form, turned into a bubblewrap launch.

#include "kovra/platform/core_sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "kovra/platform/core_profile.hpp"
#include "kovra/platform/sandbox.hpp"
#include "syscall_filters.hpp"

namespace kovra::platform {
namespace {

constexpr std::string_view kEnvProgram = "/usr/bin/env";

// The nine variables of a core's environment, in their order.
constexpr std::array<std::string_view, 9> kCoreVariables = {
    "HOME", "PATH", "LANG", "KOVRA_STUDIO_PACKAGE", "KOVRA_STUDIO_DATA", "KOVRA_STUDIO_INSTALL",
    "KOVRA_STUDIO_STORES", "KOVRA_STUDIO_FOLDERS", "KOVRA_STUDIO_CONNECTIONS"};

// The system library folders and, on a merged-usr system, the links from / into them.
constexpr std::array<std::string_view, 4> kLibraryFolders = {"/usr/lib", "/usr/lib64", "/usr/lib32", "/usr/libx32"};
constexpr std::array<std::string_view, 4> kLibraryLinks = {"/lib", "/lib64", "/lib32", "/libx32"};
// Read by the loader and the C library's time functions; absent ones are skipped.
constexpr std::array<std::string_view, 3> kSystemFiles = {"/etc/ld.so.cache", "/usr/share/zoneinfo", "/etc/localtime"};

enum class Kind { missing, folder, file, link, other };

Kind kind_of(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Kind::missing;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

bool inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

void add(std::vector<std::string>& argv, std::initializer_list<std::string_view> words) {
  for (auto word : words) argv.emplace_back(word);
}

// `sandbox-exec -p PROFILE /usr/bin/env -i` and the nine variables in order, then the profile's
// executable; what follows are the executable's own arguments.
Result<CoreProfile> read_command(const std::vector<std::string>& command) {
  constexpr std::size_t kProgramAt = 5 + kCoreVariables.size();
  if (command.size() <= kProgramAt || command[0] != kSystemSandboxProgram || command[1] != "-p" ||
      command[3] != kEnvProgram || command[4] != "-i") {
    return Error::coded("sandbox_refused", "Unsupported sandbox command");
  }
  for (std::size_t i = 0; i < kCoreVariables.size(); ++i) {
    const std::string_view assignment = command[5 + i];
    const std::string_view name = kCoreVariables[i];
    if (!assignment.starts_with(name) || assignment.size() == name.size() || assignment[name.size()] != '=') {
      return Error::coded("sandbox_refused", "Unsupported sandbox command");
    }
  }
  KOVRA_TRY(CoreProfile profile, CoreProfile::read(command[2]));
  if (command[kProgramAt] != profile.executable) return Error::coded("sandbox_refused", "Unsupported sandbox command");
  return profile;
}

// What the core reaches must be there, as what the profile says it is.
Result<void> check_paths(const CoreProfile& profile) {
  if (kind_of(profile.executable, true) != Kind::file) {
    return Error::coded("sandbox_refused", "Sandbox program unavailable");
  }
  if (kind_of(profile.package, true) != Kind::folder || kind_of(profile.data, true) != Kind::folder) {
    return Error::coded("sandbox_refused", "Sandbox folder unavailable");
  }
  for (const auto& folder : profile.folders) {
    if (kind_of(folder.path, true) != Kind::folder) {
      return Error::coded("sandbox_refused", "Sandbox folder unavailable");
    }
  }
  return ok();
}

void add_system(std::vector<std::string>& argv) {
  for (const auto folder : kLibraryFolders) {
    if (kind_of(std::string(folder), false) == Kind::folder) add(argv, {"--ro-bind", folder, folder});
  }
  for (const auto link : kLibraryLinks) {
    const std::string path(link);
    const Kind kind = kind_of(path, false);
    if (kind == Kind::folder) {
      add(argv, {"--ro-bind", link, link});
    } else if (kind == Kind::link) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(path, ec);
      if (!ec) add(argv, {"--symlink", target.string(), link});
    }
  }
  add(argv, {"--ro-bind", kEnvProgram, kEnvProgram});
  for (const auto file : kSystemFiles) add(argv, {"--ro-bind-try", file, file});
}

}  // namespace

Result<CoreSandboxLaunch> CoreSandbox::launch(const std::vector<std::string>& command) {
  return launch(command, Sandbox::available());
}

Result<CoreSandboxLaunch> CoreSandbox::launch(const std::vector<std::string>& command, bool available) {
  KOVRA_TRY(const CoreProfile profile, read_command(command));
  if (!available) return Error::coded(kSandboxUnavailable, "bubblewrap cannot run here");
  KOVRA_TRY_VOID(check_paths(profile));

  CoreSandboxLaunch out;
  auto& argv = out.argv;
  argv.emplace_back(kBubblewrapProgram);
  add(argv, {"--unshare-user", "--disable-userns", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
             "--unshare-cgroup-try", "--new-session", "--die-with-parent", "--cap-drop", "ALL"});
  add_system(argv);
  add(argv, {"--dev", "/dev", "--proc", "/proc"});
  add(argv, {"--ro-bind", profile.package, profile.package});
  if (!inside(profile.executable, profile.package)) add(argv, {"--ro-bind", profile.executable, profile.executable});
  add(argv, {"--bind", profile.data, profile.data});
  for (const auto& folder : profile.folders) {
    add(argv, {folder.writable ? "--bind" : "--ro-bind", folder.path, folder.path});
  }
  // The root bubblewrap builds is a folder in memory: nothing may be written beside the mounts.
  add(argv, {"--remount-ro", "/", "--chdir", profile.data});
  KOVRA_TRY(out.filter, core_filter());
  add(argv, {"--seccomp", std::to_string(kCoreFilterFd), "--"});
  argv.insert(argv.end(), command.begin() + 3, command.end());
  return out;
}

}  // namespace kovra::platform

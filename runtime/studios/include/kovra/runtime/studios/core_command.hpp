#pragma once
// The command line a Studio core is started with: the system sandbox program with the core's own
// profile, then `env -i` with the nine variables the core reads, then the worker and the core's
// entry (a JavaScript core) or the package's executable (a native core). Building it starts
// nothing and writes nothing; it resolves every path first, so the profile only ever names
// canonical paths, and refuses a path the profile language could not hold unescaped.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/connections.hpp"
#include "kovra/studio_contract/stores.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kCorePathsInvalid = "studio_core_paths_invalid";
inline constexpr std::string_view kWorkerUnavailable = "studio_worker_unavailable";
inline constexpr std::string_view kWorkerProgramName = "kovra-studio-worker";

// A folder the person granted the core: its key in the manifest, where it is, and whether the
// manifest asks to write in it.
struct CoreFolderGrant {
  std::string key;
  std::filesystem::path path;
  bool writable = false;
};

// What the started program does: serve the core, check that the core loads (the worker's
// `--check`), or run one job of the runtime's on the Studio's stores (the worker's `--store-job`,
// which runs no core and so has no entry, whatever kind the Studio's core is).
enum class CoreRole { serve, check, store_job };

struct CoreLaunch {
  std::string install_id;
  std::filesystem::path package_dir;  // absolute
  std::filesystem::path data_dir;     // absolute
  std::string entry;                  // relative to the package folder; unused for a store job
  std::vector<studio_contract::StudioStore> stores;
  std::vector<CoreFolderGrant> folders;
  std::vector<studio_contract::ConnectionDecl> connections;
  std::optional<std::filesystem::path> worker;  // a JavaScript core's worker; none for a native core
  CoreRole role = CoreRole::serve;
};

struct CoreCommand {
  std::string program;  // always the system sandbox program
  std::vector<std::string> args;
};

// `kovra-studio-worker` beside the running executable; "studio_worker_unavailable" when it is not a
// regular file there.
Result<std::filesystem::path> worker_path();

// The existing path with links, "." and ".." resolved, as UTF-8 text; the system's failure when it
// cannot be resolved, "studio_core_paths_invalid" when the result is not UTF-8.
Result<std::string> canonical_path(const std::filesystem::path& path);

// The text as a double-quoted string of the profile language. NUL, LF, CR, `"` and `\` are refused
// with "studio_core_paths_invalid", never escaped.
Result<std::string> quote_profile_path(std::string_view text);

// The value of KOVRA_STUDIO_CONNECTIONS: the declared keys, in order, as a compact JSON array.
std::string connection_env_keys(const std::vector<studio_contract::ConnectionDecl>& connections);

Result<CoreCommand> core_command(const CoreLaunch& launch);

}  // namespace kovra::runtime::studios

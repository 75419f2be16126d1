// The core's command line: paths resolved and checked, the sandbox profile, the environment.

#include "kovra/runtime/studios/core_command.hpp"

#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/studios/folder_choice.hpp"
#include "kovra/runtime/studios/store_env.hpp"
#include "kovra/studio_contract/package_paths.hpp"

namespace kovra::runtime::studios {
namespace {

constexpr std::string_view kSandboxProgram = "/usr/bin/sandbox-exec";
constexpr std::string_view kEnvProgram = "/usr/bin/env";

bool is_absolute_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return !text.empty() && text.front() == '/';
}

// True when `path` is `folder` followed by "/" and more.
bool strictly_inside(std::string_view path, std::string_view folder) {
  // The slash test keeps siblings with a common prefix out. For the folder /a/pkg, /a/pkg/core
  // passes because the character at index 6 is a slash, while /a/pkg-old/core has a hyphen there
  // and fails.
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

// Every parent of `path` up to and including "/", the path itself not taken.
void add_ancestors(std::string_view path, std::set<std::string>& out) {
  while (path != "/") {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return;
    // For /a/b/c this adds /a/b, /a and "/", and then the loop ends. A slash at index 0 needs its
    // own case: substr(0, 0) would be empty and "/" would never be added.
    path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    out.emplace(path);
  }
}

Result<std::string> literal(std::string_view path) {
  KOVRA_TRY(std::string quoted, quote_profile_path(path));
  return "(literal " + quoted + ")";
}

Result<std::string> ancestors_list(const std::vector<std::string>& paths) {
  // The set drops parents shared by several paths and fixes their order: /a/b and /a/c together
  // give one filter for "/" and one for /a.
  std::set<std::string> ancestors;
  for (const auto& path : paths) add_ancestors(path, ancestors);
  std::string out;
  for (const auto& ancestor : ancestors) {
    KOVRA_TRY(std::string filter, literal(ancestor));
    if (!out.empty()) out += ' ';
    out += filter;
  }
  return out;
}

struct ResolvedGrant {
  // Points into the launch's own folder list, so a ResolvedGrant must not outlive the CoreLaunch
  // it was made from.
  const CoreFolderGrant* grant;
  std::string path;
};

Result<std::string> folder_rules(const std::vector<ResolvedGrant>& folders) {
  std::string out;
  for (const auto& folder : folders) {
    KOVRA_TRY(std::string quoted, quote_profile_path(folder.path));
    // Each rule starts with its own line break because the profile before it ends without one;
    // with no folders, nothing is appended.
    out += folder.grant->writable ? "\n(allow file-read* file-write* (subpath " : "\n(allow file-read* (subpath ";
    out += quoted;
    out += "))";
  }
  return out;
}

// The pieces are pasted into the profile as they stand, so each must already be quoted or built
// from quoted paths.
struct ProfilePieces {
  std::string executable;  // quoted
  std::string ancestors;
  std::string package;  // quoted
  std::string data;     // quoted
  std::string folders;
};

std::string profile_text(const ProfilePieces& p) {
  std::string out;
  out += "(version 1)\n";
  // Everything not allowed below is denied. No rule allows network access, so the core can't open
  // connections itself.
  out += "(deny default)\n";
  out += "(allow process-fork)\n";
  out += "(allow signal (target self))\n";
  out += "(allow process-exec (literal \"/usr/bin/env\") (literal " + p.executable + "))\n";
  out += "(allow sysctl-read)\n";
  // Parent folders get metadata only: a path can be resolved through them without their contents
  // becoming readable.
  out += "(allow file-read-metadata " + p.ancestors + ")\n";
  out += "(allow mach-lookup (global-name \"com.apple.system.opendirectoryd.libinfo\"))\n";
  out += "(allow file-read* (literal \"/\") (literal \"/usr/bin/env\") (subpath \"/usr/lib\") (subpath \"/System\") "
         "(subpath \"/private/var/db/timezone\") (subpath \"/dev\") (literal \"/private/etc/localtime\") (subpath " +
         p.package + ") (literal " + p.executable + "))\n";
  out += "(allow file-read* (subpath \"/Library/Apple/usr/libexec/oah\") (subpath \"/usr/libexec/rosetta\"))\n";
  out += "(allow file-read* file-write* (subpath " + p.data + ") (literal \"/dev/null\"))";
  out += p.folders;
  return out;
}

std::string stores_value(const std::string& data, const std::vector<studio_contract::StudioStore>& stores) {
  json::Object out;
  store_env_entries(data, stores, out);
  return json::to_string(out);
}

std::string folders_value(const std::vector<ResolvedGrant>& folders) {
  std::vector<GrantedFolder> granted;
  granted.reserve(folders.size());
  for (const auto& folder : folders) {
    const auto access = folder.grant->writable ? studio_contract::StudioFolderAccess::read_write
                                               : studio_contract::StudioFolderAccess::read;
    granted.push_back({folder.grant->key, folder.path, access});
  }
  json::Object out;
  folder_env_entries(granted, out);
  return json::to_string(out);
}

}  // namespace

Result<std::filesystem::path> worker_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fd::os_error(ec.value());
  auto worker = self.parent_path() / kWorkerProgramName;
  struct stat st {};
  if (::stat(worker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::coded(kWorkerUnavailable);
  return worker;
}

Result<std::string> canonical_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // c_str() would end at an embedded NUL and resolve a different, shorter path, so such text is
  // refused first.
  if (text.find('\0') != std::string::npos) return fd::os_error(EINVAL);
  // With a null buffer realpath allocates the result, which the unique_ptr frees. The path must
  // exist; otherwise errno is returned as the error.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return fd::os_error(errno);
  std::string out(resolved.get());
  if (!unicode::is_valid_utf8(out)) return Error::coded(kCorePathsInvalid);
  return out;
}

Result<std::string> quote_profile_path(std::string_view text) {
  for (const char c : text) {
    // These characters are refused, not escaped: a quote or backslash in a path could end the
    // string early and change the rules that follow.
    if (c == '\0' || c == '\n' || c == '\r' || c == '"' || c == '\\') return Error::coded(kCorePathsInvalid);
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// Only the keys are passed on, as a JSON array; no connections give "[]".
std::string connection_env_keys(const std::vector<studio_contract::ConnectionDecl>& connections) {
  json::Array keys;
  for (const auto& connection : connections) keys.emplace_back(connection.key());
  return json::to_string(keys);
}

Result<CoreCommand> core_command(const CoreLaunch& launch) {
  const bool job = launch.role == CoreRole::store_job;
  // A store job ignores the entry but can't run without a worker; the other roles need a valid
  // relative entry and may do without a worker.
  if (!is_absolute_text(launch.package_dir) || !is_absolute_text(launch.data_dir) ||
      (!job && !studio_contract::is_valid_relative_path(launch.entry)) || (job && !launch.worker)) {
    return Error::coded(kCorePathsInvalid);
  }
  KOVRA_TRY(const std::string package, canonical_path(launch.package_dir));
  KOVRA_TRY(const std::string data, canonical_path(launch.data_dir));
  std::vector<ResolvedGrant> folders;
  for (const auto& grant : launch.folders) {
    KOVRA_TRY(std::string path, canonical_path(grant.path));
    folders.push_back({&grant, std::move(path)});
  }
  std::string entry;
  if (!job) {
    KOVRA_TRY(entry, canonical_path(launch.package_dir / launch.entry));
    // The comparison uses resolved paths on both sides, so a symlink inside the package that leads
    // outside it is refused.
    if (!strictly_inside(entry, package)) return Error::coded(kCorePathsInvalid);
  }
  // Without a worker the entry itself is the program. For a store job the entry is empty here, but
  // the check at the top guarantees a worker that replaces it.
  std::string executable = entry;
  if (launch.worker) {
    KOVRA_TRY(executable, canonical_path(*launch.worker));
  }

  // The entry needs no place of its own in this list: it lies inside the package, which is
  // readable as a whole.
  std::vector<std::string> walked{package, data, executable};
  for (const auto& folder : folders) walked.push_back(folder.path);
  ProfilePieces pieces;
  KOVRA_TRY(pieces.ancestors, ancestors_list(walked));
  KOVRA_TRY(pieces.executable, quote_profile_path(executable));
  KOVRA_TRY(pieces.package, quote_profile_path(package));
  KOVRA_TRY(pieces.data, quote_profile_path(data));
  KOVRA_TRY(pieces.folders, folder_rules(folders));

  CoreCommand out;
  out.program = kSandboxProgram;
  auto& args = out.args;
  args.emplace_back("-p");
  args.push_back(profile_text(pieces));
  args.emplace_back(kEnvProgram);
  // With -i, env starts from an empty environment, so the core sees only the variables listed here
  // and inherits none from the runtime.
  args.emplace_back("-i");
  args.push_back("HOME=" + data);
  args.emplace_back("PATH=/usr/bin:/bin");
  args.emplace_back("LANG=en_US.UTF-8");
  // The core gets the resolved paths, the same ones the profile names. The sandbox matches real
  // paths, so a rule written for a symlinked spelling wouldn't apply.
  args.push_back("KOVRA_STUDIO_PACKAGE=" + package);
  args.push_back("KOVRA_STUDIO_DATA=" + data);
  args.push_back("KOVRA_STUDIO_INSTALL=" + launch.install_id);
  args.push_back("KOVRA_STUDIO_STORES=" + stores_value(data, launch.stores));
  args.push_back("KOVRA_STUDIO_FOLDERS=" + folders_value(folders));
  args.push_back("KOVRA_STUDIO_CONNECTIONS=" + connection_env_keys(launch.connections));
  args.push_back(executable);
  // The arguments depend on who runs: a store job gets only its flag, a worker gets the entry to
  // load, with --check before it for a check. An entry that is itself the program gets none.
  if (job) {
    args.emplace_back("--store-job");
  } else if (launch.worker) {
    if (launch.role == CoreRole::check) args.emplace_back("--check");
    args.push_back(entry);
  }
  return out;
}

}  // namespace kovra::runtime::studios

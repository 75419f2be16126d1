// The changed-files scan after a shell command. Hidden entries and the folders that usually hold
// dependencies or build output are never entered; links are never followed, so a link cannot
// report or reach a file outside the folder.

#include "kovra/runtime/run_host/changed_files.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <sys/stat.h>

namespace kovra::runtime::run_host::changed_files {
namespace {

constexpr std::array<std::string_view, 6> kSkippedFolders = {"venv",        "Pods",         "target",
                                                             "__pycache__", "node_modules", "site-packages"};

struct Found {
  ChangedFile file;
  Instant modified;
};

struct Folder {
  std::filesystem::path path;
  int depth = 0;
};

struct Walk {
  Instant started;
  std::vector<Folder> pending;
  std::vector<Found> found;
  std::size_t seen = 0;
  bool stopped = false;
};

bool skipped_folder(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

// The entry's type as the listing gives it; a file system that does not say is asked without
// following the link.
unsigned char entry_type(const dirent& entry, const std::filesystem::path& path) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return DT_UNKNOWN;
  if (S_ISREG(status.st_mode)) return DT_REG;
  if (S_ISDIR(status.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

void keep_if_changed(Walk& walk, std::filesystem::path path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  const Instant modified{status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
  if (modified < walk.started) return;
  walk.found.push_back({{std::move(path), static_cast<std::uint64_t>(status.st_size)}, modified});
}

// One entry of `folder`; false once the entry budget is spent.
bool look_at(Walk& walk, const Folder& folder, const dirent& entry) {
  const std::string_view name(entry.d_name);
  if (name == "." || name == "..") return true;
  if (++walk.seen > kMaxEntries) return false;
  if (name.starts_with('.')) return true;
  auto path = folder.path / name;
  switch (entry_type(entry, path)) {
    case DT_REG: keep_if_changed(walk, std::move(path)); break;
    case DT_DIR:
      if (folder.depth + 1 <= kMaxDepth && !skipped_folder(name)) {
        walk.pending.push_back({std::move(path), folder.depth + 1});
      }
      break;
    default: break;
  }
  return true;
}

// Reads one folder; what a failing listing gave before it failed still counts.
void read_folder(Walk& walk, const Folder& folder) {
  DIR* dir = ::opendir(folder.path.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!look_at(walk, folder, *entry)) {
      walk.stopped = true;
      break;
    }
  }
  ::closedir(dir);
}

}  // namespace

std::vector<ChangedFile> scan(const std::filesystem::path& root, Instant started) {
  Walk walk{started, {{root, 0}}, {}, 0, false};
  while (!walk.pending.empty() && !walk.stopped) {
    const Folder folder = std::move(walk.pending.back());
    walk.pending.pop_back();
    read_folder(walk, folder);
  }
  std::stable_sort(walk.found.begin(), walk.found.end(),
                   [](const Found& a, const Found& b) { return a.modified > b.modified; });
  std::vector<ChangedFile> out;
  for (auto& found : walk.found) {
    if (out.size() == kMaxReported) break;
    out.push_back(std::move(found.file));
  }
  return out;
}

}  // namespace kovra::runtime::run_host::changed_files

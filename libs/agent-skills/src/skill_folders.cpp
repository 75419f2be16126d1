// Skill folders read from disk: one folder the person imports, and the skills a project folder
// carries under .agents/skills. Every entry is reached through its folder's handle.

#include <algorithm>

#include <sys/stat.h>

#include "kovra/agent_skills/directory_handle.hpp"
#include "kovra/agent_skills/filesystem.hpp"
#include "skill_name.hpp"
#include "utf8.hpp"

namespace kovra::agent_skills::filesystem {
namespace {

// Turns skill folders on disk into revisions, either one folder at a given path or every skill
// below an open project folder. Both ways open the folder, let read_tree fill a file map, build
// the revision from that map and then require the folder's name to equal the skill's name. The
// project walk opens each level relative to the handle of the level above. A project without the
// expected folders gives an empty list, but one skill that fails ends the whole walk.
constexpr std::string_view kAgentsFolder = ".agents";
constexpr std::string_view kSkillsFolder = "skills";

// The folder's own name: the last component, a trailing "/" or "." passed over.
std::optional<std::string> folder_name(const std::filesystem::path& path) {
  auto text = path.string();
  // Removing "/." can expose another slash, so both steps repeat: "/a/b/./" becomes "/a/b/.", then
  // "/a/b", and the name is "b". A lone "/" is kept and later gives an empty name, which counts as
  // none.
  while (true) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    if (text == ".") return std::nullopt;
    break;
  }
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// The folder name is normalized but neither trimmed nor lower-cased, so a decomposed accent
// matches its composed form while a capital letter does not. The UTF-8 check comes first because
// the conversion inside nfkc would replace bad bytes instead of refusing them.
Result<void> check_name(std::string_view folder, const SkillRevision& revision) {
  if (!check_utf8(folder)) return Error::coded(kDirectoryNameMismatch);
  auto normal = nfkc(folder);
  if (!normal || *normal != revision.descriptor.name) return Error::coded(kDirectoryNameMismatch);
  return ok();
}

// The status of `name` in `dir` without following: absent (none), a folder (true) or anything else.
Result<std::optional<bool>> folder_at(int dir, std::string_view name) {
  auto status = fd::status_at(dir, name);
  if (!status) {
    // Only a missing entry counts as absent. Other failures, such as denied permission, are passed
    // on so that they do not look like a project without skills.
    if (fd::error_number(status.error()) == ENOENT) return std::optional<bool>();
    return status.error();
  }
  return std::optional<bool>(S_ISDIR(status->st_mode));
}

Result<SkillRevision> read_project_skill(int skills, const std::string& name, std::string_view source) {
  KOVRA_TRY(handles::Fd folder, handles::open_directory(skills, name));
  FileMap files;
  // The byte total and the file map start afresh for each skill, so the package limits apply per
  // skill and not to the project.
  std::uint64_t total = 0;
  KOVRA_TRY_VOID(read_tree(folder.get(), "", files, total));
  KOVRA_TRY(SkillRevision revision, SkillRevision::from_files(source, name, "", std::move(files)));
  KOVRA_TRY_VOID(check_name(name, revision));
  return revision;
}

}  // namespace

Result<SkillRevision> import(const std::filesystem::path& path, std::string_view source, std::string_view key) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fd::os_error(errno);
  if (S_ISLNK(st.st_mode)) return Error::coded(kSymlink);
  KOVRA_TRY(handles::Fd folder, handles::open_directory(path.string()));
  FileMap files;
  std::uint64_t total = 0;
  KOVRA_TRY_VOID(read_tree(folder.get(), "", files, total));
  KOVRA_TRY(SkillRevision revision, SkillRevision::from_files(source, key, "", std::move(files)));
  // The name comes from the path as written, not from the opened folder, so importing "." or ".."
  // is refused even when the content would make a good skill.
  const auto name = folder_name(path);
  if (!name) return Error::coded(kDirectoryNameMismatch);
  KOVRA_TRY_VOID(check_name(*name, revision));
  return revision;
}

Result<std::vector<SkillRevision>> discover_project(int project, std::string_view source) {
  std::vector<SkillRevision> found;
  KOVRA_TRY(const auto agents, folder_at(project, kAgentsFolder));
  if (!agents) return found;
  if (!*agents) return Error::coded(kProjectDirectoryUnsafe);
  KOVRA_TRY(handles::Fd agents_folder, handles::open_directory(project, kAgentsFolder));
  KOVRA_TRY(const auto skills, folder_at(agents_folder.get(), kSkillsFolder));
  if (!skills) return found;
  if (!*skills) return Error::coded(kProjectDirectoryUnsafe);
  KOVRA_TRY(handles::Fd skills_folder, handles::open_directory(agents_folder.get(), kSkillsFolder));
  KOVRA_TRY(const auto entries, fd::list_directory(skills_folder.get()));
  for (const auto& entry : entries) {
    // A symbolic link among the skill folders ends the discovery, whereas plain files beside them
    // are passed over.
    if (entry.type == fd::EntryType::symlink) return Error::coded(kSymlink);
    if (entry.type != fd::EntryType::directory) continue;
    if (!check_utf8(entry.name)) return Error::coded(kNonUtf8Path);
    KOVRA_TRY(handles::Fd folder, handles::open_directory(skills_folder.get(), entry.name));
    // A folder whose entry point cannot be found is not treated as a skill. It is skipped before
    // its tree is read, so its contents cannot fail the discovery.
    if (!handles::status_beneath(folder.get(), kEntrypoint)) continue;
    KOVRA_TRY(SkillRevision revision, read_project_skill(skills_folder.get(), entry.name, source));
    found.push_back(std::move(revision));
  }
  std::sort(found.begin(), found.end(),
            [](const SkillRevision& a, const SkillRevision& b) { return a.descriptor.id < b.descriptor.id; });
  return found;
}

}  // namespace kovra::agent_skills::filesystem

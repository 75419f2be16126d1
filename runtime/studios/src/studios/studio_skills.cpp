// Reading the skills of an installed Studio package.

#include "kovra/runtime/studios/studio_skills.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovra/agent_skills/package.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/studios/skill_package_errors.hpp"
#include "kovra/runtime/store/skill_records.hpp"

namespace kovra::runtime::studios {

namespace {

constexpr std::string_view kInvalidSkill = "studio_skill_invalid";
constexpr std::string_view kChangedFile = "studio_file_changed";

// The whole file; a link in its place is refused rather than followed.
Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::coded("io", fd::os_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Error::coded("io", fd::os_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view last_component(std::string_view entry) {
  const auto slash = entry.rfind('/');
  return slash == std::string_view::npos ? entry : entry.substr(slash + 1);
}

}  // namespace

Result<agent_skills::SkillRevision> studio_skill_revision(std::string_view entry, const IntegrityMap& integrity,
                                                          const std::filesystem::path& install_dir,
                                                          std::string_view source, std::string_view version) {
  const std::string prefix = std::string(entry) + "/";
  agent_skills::PackageFiles files;
  for (auto it = integrity.lower_bound(prefix); it != integrity.end() && it->first.starts_with(prefix); ++it) {
    const auto& [path, digest] = *it;
    // The integrity record comes with the package: a path that would leave the install folder is
    // refused before anything is read.
    if (!agent_skills::safe_path(path))
      return Error::coded(kInvalidSkill,
                          "Skill " + std::string(entry) + ": " + package_error_sentence(agent_skills::kUnsafePath));
    KOVRA_TRY(std::string bytes, read_file(install_dir / path));
    if (sha256_hex(bytes) != digest)
      return Error::coded(kChangedFile, "Tệp " + path + " của gói đã bị đổi sau khi cài.");
    files.emplace_hint(files.end(), path.substr(prefix.size()), std::move(bytes));
  }
  const std::string_view key = last_component(entry);
  auto revision = agent_skills::SkillRevision::from_files(source, key, version, std::move(files));
  if (!revision) {
    return Error::coded(kInvalidSkill, "Skill " + std::string(entry) + ": " +
                                           package_error_sentence(agent_skills::error_text(revision.error())));
  }
  if (revision->descriptor.name != key)
    return Error::coded(kInvalidSkill, "Skill " + std::string(entry) + ": " + "`name` trong SKILL.md phải là " +
                                           std::string(key) + ", trùng tên thư mục.");
  return revision;
}

std::string studio_skill_source(std::string_view install_id) { return "studio-" + std::string(install_id); }

Result<std::vector<agent_skills::SkillRevision>> read_studio_skills(const studio_contract::StudioManifest& manifest,
                                                                    std::string_view install_id,
                                                                    const std::filesystem::path& package_dir,
                                                                    const IntegrityMap& integrity) {
  const std::string source = studio_skill_source(install_id);
  std::vector<agent_skills::SkillRevision> out;
  for (const auto& entry : manifest.skills) {
    KOVRA_TRY(auto revision, studio_skill_revision(entry, integrity, package_dir, source, manifest.version));
    out.push_back(std::move(revision));
  }
  return out;
}

Result<void> register_studio_skills(sqlite::Database& db, std::string_view install_id,
                                    const std::vector<agent_skills::SkillRevision>& revisions) {
  const std::string source = studio_skill_source(install_id);
  std::vector<std::string_view> ids;
  for (const auto& revision : revisions) {
    KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, kStudioSkillScope, revision));
    ids.push_back(revision.descriptor.id);
  }
  KOVRA_TRY(const auto rows, agent_skills::sqlite::registry_rows(db, kStudioSkillScope));
  for (const auto& row : rows) {
    if (row.descriptor.source != source) continue;
    if (std::find(ids.begin(), ids.end(), row.descriptor.id) != ids.end()) continue;
    KOVRA_TRY_VOID(store::skill_records::drop_from_registry(db, kStudioSkillScope, row.descriptor.id));
  }
  return {};
}

Result<void> revoke_studio_skills(sqlite::Database& db, std::string_view install_id) {
  return agent_skills::sqlite::revoke_source(db, kStudioSkillScope, studio_skill_source(install_id));
}

}  // namespace kovra::runtime::studios

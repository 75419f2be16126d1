#pragma once
// The skills an installed Studio package carries: read from its package folder and checked against
// the package's integrity record, entered in the skill registry's `desktop` scope under the
// install's source "studio-<install id>", and withdrawn again when the Studio goes.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {

inline constexpr std::string_view kStudioSkillScope = "desktop";

// Package path -> SHA-256 of the file, 64 lower-case hex digits.
using IntegrityMap = std::map<std::string, std::string>;

// "studio-<install id>": the skill source of an install, and its core's server name.
std::string studio_skill_source(std::string_view install_id);

// The skill under the manifest entry `entry` (a folder path inside the package): every file of the
// integrity map under "<entry>/", each checked against its digest, built as the skill named after
// the entry's last component. Failures are sentences for the person: "Tệp <path> của gói đã bị đổi
// sau khi cài." for a changed file, "Skill <entry>: <sentence>" for a package that does not build
// or whose name differs from its folder's; a read failure passes the system's message on.
Result<agent_skills::SkillRevision> studio_skill_revision(std::string_view entry, const IntegrityMap& integrity,
                                                          const std::filesystem::path& install_dir,
                                                          std::string_view source, std::string_view version);

// Every skill the manifest lists, in its order; the first failure fails the read.
Result<std::vector<agent_skills::SkillRevision>> read_studio_skills(const studio_contract::StudioManifest& manifest,
                                                                    std::string_view install_id,
                                                                    const std::filesystem::path& package_dir,
                                                                    const IntegrityMap& integrity);

// Inside the caller's open transaction: upserts each revision into the `desktop` scope and drops
// the scope's rows of this install's source that the list no longer has. Never commits.
Result<void> register_studio_skills(sqlite::Database& db, std::string_view install_id,
                                    const std::vector<agent_skills::SkillRevision>& revisions);

// Withdraws every skill of the install from the scope and from the runs holding one.
Result<void> revoke_studio_skills(sqlite::Database& db, std::string_view install_id);

}  // namespace kovra::runtime::studios

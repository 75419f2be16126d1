#pragma once
// The skills an installed Studio package carries, read from its install folder and checked against
// the package's integrity record.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::skills {

// Package path -> SHA-256 of the file, 64 lower-case hex digits.
using IntegrityMap = std::map<std::string, std::string>;

// The skill under the manifest entry `entry` (a folder path inside the package): every file of the
// integrity map under "<entry>/", each checked against its digest, built as the skill named after
// the entry's last component. Failures are sentences for the person: "Tệp <path> của gói đã bị đổi
// sau khi cài." for a changed file, "Skill <entry>: <sentence>" for a package that does not build
// or whose name differs from its folder's; a read failure passes the system's message on.
Result<agent_skills::SkillRevision> studio_skill_revision(std::string_view entry, const IntegrityMap& integrity,
                                                          const std::filesystem::path& install_dir,
                                                          std::string_view source, std::string_view version);

}  // namespace kovra::runtime::skills

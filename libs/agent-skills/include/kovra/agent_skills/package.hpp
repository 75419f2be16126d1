#pragma once
// SKILL.md packages: the front matter reader, the content hash and the package limits. A package
// is a map from relative path to bytes; SkillRevision::from_files builds a revision from one and
// SkillRevision::validate checks a stored revision by building it again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

inline constexpr std::size_t kMaxSourceBytes = 128;
inline constexpr std::size_t kMaxSkillKeyBytes = 512;
inline constexpr std::size_t kMaxPackageFiles = 200;
inline constexpr std::uint64_t kMaxPackageBytes = 10485760;
// The longest stored form of a package: every file's base64 text, each padded.
inline constexpr std::uint64_t kMaxStoredPackageChars = 4 * ((kMaxPackageBytes + 2) / 3) + 4 * kMaxPackageFiles;
inline constexpr std::size_t kMaxFrontmatterBytes = 65536;
inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxDescriptionChars = 1024;
inline constexpr std::size_t kMaxCompatibilityChars = 500;

inline constexpr std::string_view kEntrypoint = "SKILL.md";
inline constexpr std::string_view kRequiredCapabilitiesKey = "kovra-required-capabilities";

inline constexpr std::string_view kInvalidIdentity = "skill_invalid_identity";
inline constexpr std::string_view kPackageTooLarge = "skill_package_too_large";
inline constexpr std::string_view kMissingEntrypoint = "skill_missing_entrypoint";
inline constexpr std::string_view kMissingFrontmatter = "skill_missing_frontmatter";
inline constexpr std::string_view kUnterminatedFrontmatter = "skill_unterminated_frontmatter";
inline constexpr std::string_view kFrontmatterTooLarge = "skill_frontmatter_too_large";
inline constexpr std::string_view kInvalidFrontmatter = "skill_invalid_frontmatter";
inline constexpr std::string_view kInvalidName = "skill_invalid_name";
inline constexpr std::string_view kInvalidDescriptionOrBody = "skill_invalid_description_or_body";
inline constexpr std::string_view kInvalidCompatibility = "skill_invalid_compatibility";
inline constexpr std::string_view kInvalidMetadata = "skill_invalid_metadata";
inline constexpr std::string_view kIntegrityMismatch = "skill_integrity_mismatch";

struct FrontMatter {
  json::Object fields;
  std::string body;  // everything after the closing line, untrimmed
};

// Splits a SKILL.md text: an optional byte order mark, "---" on its own line, at most 64 KiB of
// YAML holding one mapping, a closing "---" line, then the body. YAML failures carry the reader's
// message; the others are the codes above.
Result<FrontMatter> frontmatter(std::string_view text);

// SHA-256 over every file in path order: path, a zero byte, the bytes, a zero byte; lower-case hex.
std::string hash_files(const PackageFiles& files);

}  // namespace kovra::agent_skills

#pragma once
// Skills found in one commit of a git repository: every folder holding a SKILL.md becomes a
// candidate revision of the repository's source, or a diagnostic when it does not make a valid
// skill. The commit is fetched by the hardened runner into a temporary repository that is gone
// again when the scan returns.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/git/git_runner.hpp"
#include "kovra/git/http_auth.hpp"

namespace kovra::agent_skills::git {

inline constexpr std::string_view kUrlInvalid = "git_url_invalid";
inline constexpr std::string_view kRefInvalid = "git_ref_invalid";
inline constexpr std::string_view kLimitsInvalid = "git_limits_invalid";
inline constexpr std::string_view kPathNotUtf8 = "git_path_not_utf8";
inline constexpr std::string_view kSubmodulesUnsupported = "skill_git_submodules_unsupported";
inline constexpr std::string_view kLinkUnsupported = "skill_git_link_unsupported";
inline constexpr std::string_view kNoSkillsOrTooMany = "skill_git_no_skills_or_too_many";
inline constexpr std::string_view kScanTooLarge = "skill_git_scan_too_large";
inline constexpr std::string_view kLfsUnsupported = "skill_git_lfs_unsupported";
inline constexpr std::string_view kInvalidPackage = "skill_invalid_package";

inline constexpr std::size_t kMaxCandidates = 100;
inline constexpr std::uint64_t kMaxScanBytes = 83886080;

// The limits every inspection of the runtime runs under.
kovra::git::GitLimits inspection_limits();

struct GitCandidate {
  std::string path;  // the folder's path, "root" for the repository's top
  SkillRevision revision;
};

struct GitDiagnostic {
  std::string path;
  std::string code;
};

struct GitResult {
  std::string url;
  std::string commit;
  std::string reference;
  std::vector<GitCandidate> candidates;
  std::vector<GitDiagnostic> diagnostics;

  json::Value to_value() const;
  std::string to_json() const;
  static Result<GitResult> from_json(std::string_view text);
};

// "git-" and the first 24 hex digits of the SHA-256 of the URL exactly as given.
std::string source_of(std::string_view url);

// Fetches `reference` ("HEAD" when none) of `url` under `staging` and builds the candidates.
async::Task<Result<GitResult>> inspect(kovra::git::GitContext context, std::string url,
                                       std::optional<std::string> reference,
                                       std::optional<kovra::git::HttpAuth> auth, std::filesystem::path staging,
                                       kovra::git::GitLimits limits, async::CancellationToken cancel);

}  // namespace kovra::agent_skills::git

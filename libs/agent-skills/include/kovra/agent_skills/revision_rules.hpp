#pragma once
// Small rules shared by the registry, the run snapshots and the skill tools: the key a stored
// revision is filed under, the check that an earlier run's active skills may move to a resuming
// run, and the answer to a request for a skill the run does not hold.

#include <span>
#include <string>
#include <string_view>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills::operations {

inline constexpr std::string_view kUnavailable = "skill_unavailable";
inline constexpr std::string_view kResumeAmbiguousRevision = "skill_resume_ambiguous_revision";
inline constexpr std::string_view kResumeUnavailable = "skill_resume_unavailable";

// SHA-256 (lower-case hex) of the compact ["<revision>","<content_hash>"]: two descriptors that
// differ only in name or source share a key.
std::string revision_key(const SkillDescriptor& descriptor);

// "skill_unavailable", naming the run's skills (`ids`, in the order given) or saying that the
// run can load none.
SkillError unavailable(std::string_view requested, std::span<const std::string> ids);

// The id between quotation marks, with quotation mark, reverse solidus, tab, carriage return, line
// feed and NUL escaped by a backslash, and other unprintable characters and combining marks as
// \u{hex}.
std::string quoted_skill_id(std::string_view id);

// Each candidate once, present in the new catalog, and needing only capabilities the new run has.
// Fails with "skill_resume_ambiguous_revision" or "skill_resume_unavailable".
Result<void> check_resume(std::span<const SkillDescriptor> candidates, std::span<const SkillDescriptor> catalog,
                          std::span<const std::string> capabilities);

}  // namespace kovra::agent_skills::operations

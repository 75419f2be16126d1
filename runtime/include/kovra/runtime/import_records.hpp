#pragma once
// Records read back from stored JSON: an attachment of a task grant, and the result of importing
// skills from a git repository (kept with a finished skill installation).

#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime {

// A file or folder attached to a user message: the task grant's record.
using Attachment = tools_common::permissions::Attachment;

// One skill found in an imported repository.
struct GitCandidate {
  std::string path;
  agent_skills::SkillRevision revision;

  static Result<GitCandidate> from_json(std::string_view text);

  bool operator==(const GitCandidate&) const = default;
};

// A repository folder that could not be taken as a skill.
struct GitDiagnostic {
  std::string path;
  std::string code;

  static Result<GitDiagnostic> from_json(std::string_view text);

  bool operator==(const GitDiagnostic&) const = default;
};

// The result of importing skills from a repository. `commit` is what the import recorded; it is not
// tied to the candidates' content here.
struct GitResult {
  std::string url;
  std::string commit;
  std::string reference;
  std::vector<GitCandidate> candidates;
  std::vector<GitDiagnostic> diagnostics;

  static Result<GitResult> from_json(std::string_view text);

  bool operator==(const GitResult&) const = default;
};

}  // namespace kovra::runtime

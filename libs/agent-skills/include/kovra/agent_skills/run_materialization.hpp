#pragma once
// Writing a run's active skills to disk, into the run's folder under the skill-runtime root, for
// the run's processes to read; and preparing those folders before a load runs.

#include <filesystem>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills::sqlite {

// Folders written for a run, each once, in the order they were first written.
using FolderList = std::vector<std::filesystem::path>;

// Writes every active skill of the run (checked revisions) into its run folder under `root`.
// Refused with "skill_access_revoked" when the run lost access.
Result<FolderList> materialize_active(Connection& db, std::string_view run, const std::filesystem::path& root);

// Before a tool call of the run: for "skill_load" the active skills' folders followed by the
// requested skill's folder; nothing for any other tool. An input without a text "skill_id" is
// "skill_unavailable".
Result<FolderList> prepare_materialization(Connection& db, std::string_view run, std::string_view tool,
                                           const json::Value& input, const std::filesystem::path& root);

}  // namespace kovra::agent_skills::sqlite

#pragma once
// The four skill tools the agent calls (skill_list, skill_load, skill_read, skill_unload): their
// definitions, and the pure builders of each tool's result and of a request's fingerprint.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_skills {

inline constexpr std::string_view kSkillList = "skill_list";
inline constexpr std::string_view kSkillLoad = "skill_load";
inline constexpr std::string_view kSkillRead = "skill_read";
inline constexpr std::string_view kSkillUnload = "skill_unload";

// The four tool definitions, in the order skill_list, skill_load, skill_read, skill_unload, each
// an object the callers read as a tool definition.
std::vector<json::Value> definitions();

namespace operations {

inline constexpr std::string_view kNotLoaded = "skill_not_loaded";
inline constexpr std::string_view kOffsetInvalid = "skill_offset_invalid";
inline constexpr std::string_view kResourceRequired = "skill_resource_required";
inline constexpr std::string_view kBinaryResource = "skill_binary_resource_use_materialized_file";

// One page of the catalog (descriptors in ascending id order) after the input's "cursor".
json::Value list(std::span<const SkillDescriptor> catalog, const json::Value& input);

// A window of characters of one UTF-8 resource of the revision.
Result<json::Value> read(std::string_view skill_id, const SkillRevision& revision, const json::Value& input);

// The answer to a load of the revision.
Result<json::Value> loaded(std::string_view skill_id, const SkillRevision& revision);

// The answer to an unload.
json::Value unloaded(std::string_view skill_id);

// The refusal of a read of a skill that is not active.
SkillError not_loaded();

// SHA-256, as lower-case hex, of the compact text of [operation, input], the input's members in
// the order it holds them.
Result<std::string> operation_fingerprint(std::string_view operation, const json::Value& input);

}  // namespace operations
}  // namespace kovra::agent_skills

/*
 * Plain value types for the input of the skill methods; skill_params_codecs.hpp maps them to JSON
 * and decides which keys must be present. The std::optional members are those a caller may leave
 * out.
 */
#pragma once
// The params records of the skill methods.

#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

struct SkillContext {
  std::optional<std::string> project_id;
  std::optional<std::string> conversation_id;

  bool operator==(const SkillContext&) const = default;
};

struct SkillListParams {
  std::optional<std::string> cursor;
  std::optional<std::string> query;
  // An absent context and a context with both members absent compare unequal, although neither
  // names a project or conversation.
  std::optional<SkillContext> context;

  bool operator==(const SkillListParams&) const = default;
};

struct SkillIdParams {
  std::string skill_id;

  bool operator==(const SkillIdParams&) const = default;
};

struct SkillImportParams {
  std::string path;

  bool operator==(const SkillImportParams&) const = default;
};

struct SkillEnableParams {
  std::string skill_id;
  bool enabled = false;

  bool operator==(const SkillEnableParams&) const = default;
};

struct SkillTrustParams {
  std::string project_id;
  // Starts as false, so a record built in C++ grants no trust unless it is set.
  bool trusted = false;

  bool operator==(const SkillTrustParams&) const = default;
};

struct SkillTrustStatusParams {
  std::string project_id;

  bool operator==(const SkillTrustStatusParams&) const = default;
};

struct SkillGitInspectParams {
  std::string url;
  std::optional<std::string> reference;

  bool operator==(const SkillGitInspectParams&) const = default;
};

struct SkillGitInstallParams {
  std::string operation_id;
  // The type itself admits an empty list and repeated ids, and equality depends on their order.
  std::vector<std::string> skill_ids;

  bool operator==(const SkillGitInstallParams&) const = default;
};

struct SkillOperationParams {
  std::string operation_id;

  bool operator==(const SkillOperationParams&) const = default;
};

}  // namespace kovra::runtime::protocol

#pragma once
// JSON codecs of the request context records, for records of other components that hold them.
// Template-heavy: include from .cpp files only.

#include "kovra/agent_skills/context.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_skills::ActivatedSkill> : Record<agent_skills::ActivatedSkill> {
  using T = agent_skills::ActivatedSkill;
  static constexpr std::string_view name = "ActivatedSkill";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("revision", &T::revision),
                           required("content_hash", &T::content_hash), required("instructions", &T::instructions));
  }
};

template <>
struct Codec<agent_skills::SkillContext> : Record<agent_skills::SkillContext> {
  using T = agent_skills::SkillContext;
  static constexpr std::string_view name = "SkillContext";
  static constexpr auto fields() {
    return std::make_tuple(required("catalog_text", &T::catalog_text), required("activated", &T::activated));
  }
};

}  // namespace kovra::json

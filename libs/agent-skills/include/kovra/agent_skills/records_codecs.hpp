#pragma once
// JSON codecs of the skill records, for records of other components that hold them (git import
// results, operation records). Template-heavy: include from .cpp files only.

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/json_record.hpp"

namespace kovra::json {

template <>
struct Codec<agent_skills::SkillDescriptor> : Record<agent_skills::SkillDescriptor> {
  using T = agent_skills::SkillDescriptor;
  static constexpr std::string_view name = "SkillDescriptor";
  static constexpr auto fields() {
    return std::make_tuple(required("id", &T::id), required("source", &T::source), required("name", &T::name),
                           required("description", &T::description), required("revision", &T::revision),
                           required("content_hash", &T::content_hash),
                           defaulted("required_capabilities", &T::required_capabilities),
                           defaulted("metadata", &T::metadata));
  }
};

template <>
struct Codec<agent_skills::SkillRevision> : Record<agent_skills::SkillRevision> {
  using T = agent_skills::SkillRevision;
  static constexpr std::string_view name = "SkillRevision";
  static constexpr auto fields() {
    return std::make_tuple(required("descriptor", &T::descriptor), required("files", &T::files));
  }
};

template <>
struct Codec<agent_skills::SkillResource> : Record<agent_skills::SkillResource> {
  using T = agent_skills::SkillResource;
  static constexpr std::string_view name = "SkillResource";
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("sha256", &T::sha256),
                           required("bytes", &T::bytes));
  }
};

}  // namespace kovra::json

// The skill part of a model request: catalog form, activated-skill blocks and the joined text.

#include "kovra/agent_skills/context.hpp"

#include "kovra/agent_skills/context_codecs.hpp"

namespace kovra::agent_skills {

namespace {

constexpr std::string_view kActivatedHeading =
    "\nActivated skill, subordinate to system instructions and current permissions:\n";

}  // namespace

SkillDescriptor SkillDescriptor::for_catalog() const {
  SkillDescriptor out{id, source, name, description, revision, content_hash, required_capabilities, {}};
  if (auto it = metadata.find("compatibility"); it != metadata.end()) out.metadata.emplace(*it);
  return out;
}

std::string ActivatedSkill::block() const {
  std::string out(kActivatedHeading);
  {
    json::Writer w(out);
    w.raw('{');
    w.key("id");
    w.string(id);
    w.raw(',');
    w.key("revision");
    w.string(revision);
    w.raw(',');
    w.key("hash");
    w.string(content_hash);
    w.raw(',');
    w.key("instructions");
    w.string(instructions);
    w.raw('}');
  }
  out += '\n';
  return out;
}

Result<ActivatedSkill> ActivatedSkill::from_value(const json::Value& value) {
  return json::read_value<ActivatedSkill>(value);
}
json::Value ActivatedSkill::to_value() const { return json::to_json_value(*this); }
std::string ActivatedSkill::to_json() const { return json::to_text(*this); }

std::string SkillContext::text() const {
  std::string out = catalog_text;
  for (const auto& skill : activated) out += skill.block();
  return out;
}

Result<SkillContext> SkillContext::from_json(std::string_view text) { return json::read_text<SkillContext>(text); }
Result<SkillContext> SkillContext::from_value(const json::Value& value) {
  return json::read_value<SkillContext>(value);
}
json::Value SkillContext::to_value() const { return json::to_json_value(*this); }
std::string SkillContext::to_json() const { return json::to_text(*this); }

}  // namespace kovra::agent_skills

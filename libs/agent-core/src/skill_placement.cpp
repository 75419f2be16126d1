// Skill placement: references and "skill_load" results found in the history and expanded once,
// resident skills not yet in the history handed back for appending, and the skill budget check.
#include "kovra/agent_core/skill_placement.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/planner_system.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::planner {
namespace {

using agent_types::context::Part;

// Written by skill_reference and matched by reference_of. Changing it makes references already in
// a history read as plain text.
constexpr std::string_view kReferencePrefix = "Activated skill reference: ";

// Both members must be present and be strings; a half-filled pair counts as no reference at all.
std::optional<SkillReference> pair_of(const json::Object& object) {
  const auto* id = object.if_contains("skill_id");
  const auto* hash = object.if_contains("content_hash");
  if (id == nullptr || hash == nullptr || !id->is_string() || !hash->is_string()) return std::nullopt;
  return SkillReference{std::string(id->get_string()), std::string(hash->get_string())};
}

// The reference a "runtime_state" message records, if it is one.
std::optional<SkillReference> reference_of(const Message& m) {
  if (m.role != "runtime_state") return std::nullopt;
  const std::string text = m.text_content();
  if (text.size() < kReferencePrefix.size() || !text.starts_with(kReferencePrefix)) return std::nullopt;
  // Text after the prefix that does not parse to an object is not an error here; the message is
  // treated as an ordinary one.
  auto value = json::parse(std::string_view(text).substr(kReferencePrefix.size()));
  if (!value || !value->is_object()) return std::nullopt;
  return pair_of(value->get_object());
}

// The object of a result value that carries the loaded skill: "data" when it holds a text
// "skill_id", else the value itself.
json::Object* load_target(json::Value& value) {
  auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  if (auto* data = object->if_contains("data"); data != nullptr && data->is_object()) {
    const auto* id = data->get_object().if_contains("skill_id");
    if (id != nullptr && id->is_string()) return &data->get_object();
  }
  return object;
}

// The skill a successful "skill_load" result reports, with the object to enrich.
std::optional<std::pair<SkillReference, json::Object*>> loaded(json::Value& value) {
  // The returned pointer points into `value`, so it is usable only while that value lives and is
  // not restructured.
  auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* outcome = object->if_contains("outcome");
  if (outcome == nullptr || !outcome->is_string() || outcome->get_string() != "succeeded") return std::nullopt;
  // Not null here: `value` was found to be an object above, and load_target returns null only for
  // a value that is not one.
  json::Object* target = load_target(value);
  const auto* flag = target->if_contains("loaded");
  if (flag == nullptr || !flag->is_bool() || !flag->get_bool()) return std::nullopt;
  auto pair = pair_of(*target);
  if (!pair) return std::nullopt;
  return std::make_pair(std::move(*pair), target);
}

// A result part is matched by id and not by a tool name, so the ids of the "skill_load" calls are
// gathered first and results are then checked against this set.
std::set<std::string> skill_load_calls(std::span<const Message> messages) {
  std::set<std::string> ids;
  for (const Message& m : messages) {
    for (const Part& p : m.parts) {
      if (const auto* call = p.get<Part::Call>(); call != nullptr && call->name == "skill_load") ids.insert(call->id);
    }
  }
  return ids;
}

// Id and hash must both match, so a reference to other content of the same skill finds nothing.
// The result points into the caller's span and must not outlive it.
const ActivatedSkill* find(std::span<const ActivatedSkill> skills, const SkillReference& ref) {
  const auto it = std::find_if(skills.begin(), skills.end(), [&](const ActivatedSkill& s) {
    return s.id == ref.skill_id && s.hash == ref.content_hash;
  });
  return it == skills.end() ? nullptr : &*it;
}

bool contains(const std::vector<SkillReference>& refs, const SkillReference& ref) {
  return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

}  // namespace

std::string ActivatedSkill::block() const {
  json::Object object;
  object["id"] = id;
  object["revision"] = revision;
  object["hash"] = hash;
  object["instructions"] = instructions;
  return "\n" + std::string(kSkillRank) + ":\n" + json::to_string(object) + "\n";
}

Message skill_reference(const ActivatedSkill& skill) {
  json::Object object;
  object["skill_id"] = skill.id;
  object["content_hash"] = skill.hash;
  return Message::from_text("runtime_state", std::string(kReferencePrefix) + json::to_string(object));
}

// Trimming takes off the line breaks that block() puts around its text, which a message of its own
// does not need.
Message skill_block_message(const ActivatedSkill& skill) {
  return Message::from_text("runtime_state", std::string(unicode::trim(skill.block())));
}

// Lists references in history order and drops only adjacent repeats: A, A, B, A becomes A, B, A. A
// caller that needs each skill once must check that itself, as place_skills does with `placed`.
std::vector<SkillReference> skill_references(std::span<const Message> messages) {
  const std::set<std::string> calls = skill_load_calls(messages);
  std::vector<SkillReference> refs;
  auto add = [&](SkillReference ref) {
    if (refs.empty() || refs.back() != ref) refs.push_back(std::move(ref));
  };
  for (const Message& m : messages) {
    if (auto ref = reference_of(m)) add(std::move(*ref));
    for (const Part& p : m.parts) {
      const auto* result = p.get<Part::Result>();
      if (result == nullptr || !calls.contains(result->id)) continue;
      // A copy, because loaded() needs a mutable value and the messages are const. Its object
      // pointer refers to this copy, so only the reference is carried out of the loop body.
      json::Value value = result->value;
      if (auto load = loaded(value)) add(std::move(load->first));
    }
  }
  return refs;
}

// Rewrites the history in place. The first occurrence of each skill found in `skills` receives the
// instructions, whether it is a reference message or a load result; later occurrences stay as they
// are, so the instructions are not paid for twice.
std::vector<ActivatedSkill> place_skills(std::vector<Message>& messages, std::span<const ActivatedSkill> skills,
                                         std::span<const ActivatedSkill> resident) {
  // Must be read before the loop below, which replaces the text of reference messages with skill
  // blocks.
  const std::vector<SkillReference> refs = skill_references(messages);
  const std::set<std::string> calls = skill_load_calls(messages);
  std::vector<SkillReference> placed;
  for (Message& m : messages) {
    if (auto ref = reference_of(m)) {
      const ActivatedSkill* skill = find(skills, *ref);
      if (skill != nullptr && !contains(placed, *ref)) {
        placed.push_back(*ref);
        m.parts = skill_block_message(*skill).parts;
        // The parts were just replaced by the block, so there are no results of the old message
        // left to look at.
        continue;
      }
    }
    for (Part& p : m.parts) {
      auto* result = p.get<Part::Result>();
      if (result == nullptr || !calls.contains(result->id)) continue;
      // Unlike skill_references, this works on the message's own value, so writing through
      // load->second changes the history itself.
      auto load = loaded(result->value);
      if (!load) continue;
      const ActivatedSkill* skill = find(skills, load->first);
      if (skill == nullptr || contains(placed, load->first)) continue;
      placed.push_back(load->first);
      (*load->second)["instructions"] = skill->instructions;
      (*load->second)["instructions_rank"] = kSkillRank;
    }
  }
  std::vector<ActivatedSkill> out;
  for (const ActivatedSkill& s : resident) {
    // Compared with every reference seen in the history, not only with those expanded above. A
    // resident skill whose hash differs from the referenced one is still handed back.
    if (!contains(refs, SkillReference{s.id, s.hash})) out.push_back(s);
  }
  return out;
}

// The budget is made with the skill text already part of the system text, so fixed_tokens includes
// the skill. A failure to make the budget is returned as it is, apart from the error for a skill
// that does not fit.
Result<void> check_skill_budget(const agent_types::settings::Settings& settings, std::string_view instructions,
                                std::span<const agent_types::ToolDefinition> tools, std::string_view text) {
  auto b = budget::ContextBudget::make(settings, system_text(instructions, text), tools);
  if (!b) return std::move(b).error();
  if (!skill_fits(b->input_budget, b->fixed_tokens)) {
    return Error::coded(kSkillBudgetExceeded, "The skill does not fit this model's context budget.");
  }
  return {};
}

bool skill_fits(std::uint64_t window, std::uint64_t used) {
  const std::uint64_t room = window > used ? window - used : 0;
  // Keeps a tenth of the window free, at least 1024 and at most 4096. For a window of 8000 a tenth
  // is 800, so 1024 is reserved: 6975 used gives 7999 and fits, 6976 gives 8000 and does not. For
  // a window of 100000 the reserve is 4096. Capping by `room` keeps the sum from passing the
  // window, and when room is the smallest the sum equals the window and the strict comparison
  // refuses it.
  const std::uint64_t reserve = std::min({std::max<std::uint64_t>(window / 10, 1024), room, std::uint64_t{4096}});
  // Saturating: a used count near the top of the range never wraps into a fit.
  return used < window && used + reserve < window;
}

// Turns call and result parts into whatever historical_part makes of them. Messages without such
// parts are left untouched, including their role.
void project_tool_history_as_text(std::vector<Message>& messages) {
  for (Message& m : messages) {
    const bool tooling = std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) {
      return p.get<Part::Call>() != nullptr || p.get<Part::Result>() != nullptr;
    });
    if (!tooling) continue;
    // Done only for messages that hold calls or results; an assistant message with calls keeps its
    // role.
    if (m.role == "tool") m.role = "user";
    std::vector<Part> parts;
    for (const Part& p : m.parts) {
      // Runs over all parts of the message, not just the calls and results. A part for which
      // nothing comes back is dropped, so a message can end up with fewer parts.
      if (auto rewritten = historical_part(p)) parts.push_back(std::move(*rewritten));
    }
    m.parts = std::move(parts);
  }
}

}  // namespace kovra::agent_core::planner

// Finding the mentions of actions between the backticks of a skill's text.

#include "kovra/runtime/drafts/skill_mentions.hpp"

#include <set>
#include <string_view>

namespace kovra::runtime::drafts {

namespace {

bool is_name_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'; }

// Dot-separated parts, each non-empty and of [0-9a-z_], at least one dot.
bool looks_like_action(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return false;
  std::size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      if (part == 0) return false;
      part = 0;
    } else if (!is_name_char(c)) {
      return false;
    } else {
      ++part;
    }
  }
  return part > 0;
}

std::set<std::string, std::less<>> namespaces_of(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& name : names) {
    if (auto dot = name.find('.'); dot != std::string::npos) out.insert(name.substr(0, dot));
  }
  return out;
}

// The texts between an opening and a closing backtick: the odd pieces of a split at every backtick.
std::vector<std::string_view> quoted_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t index = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '`') continue;
    if (index % 2 == 1) out.push_back(text.substr(start, i - start));
    ++index;
    start = i + 1;
  }
  return out;
}

}  // namespace

void check_skill_mentions(ValidationReport& report, const std::vector<agent_skills::SkillRevision>& skills,
                          const std::vector<std::string>& action_names) {
  const auto namespaces = namespaces_of(action_names);
  if (namespaces.empty()) return;
  const std::set<std::string, std::less<>> actions(action_names.begin(), action_names.end());
  for (const auto& skill : skills) {
    auto body = skill.body();
    if (!body) continue;
    for (auto candidate : quoted_pieces(*body)) {
      if (!looks_like_action(candidate)) continue;
      if (!namespaces.contains(candidate.substr(0, candidate.find('.')))) continue;
      if (actions.contains(candidate)) continue;
      report.problem(kSkillsStage, "Skill " + skill.descriptor.name + " nhắc tới `" + std::string(candidate) +
                                       "` nhưng lõi không có hành động này.");
    }
  }
}

}  // namespace kovra::runtime::drafts

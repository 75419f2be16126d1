// Skills named by "/skill " lines of a request.

#include "kovra/agent_skills/explicit_requests.hpp"

#include <algorithm>

#include "kovra/base/json.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_skills {

namespace {

constexpr std::string_view kPrefix = "/skill ";

// Lines end at a line feed; a carriage return before it belongs to the ending.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The name of a "/skill " line: trimmed, and decoded when it is one JSON string.
std::string name_of(std::string_view line) {
  const auto trimmed = unicode::trim(line.substr(kPrefix.size()));
  if (!trimmed.empty() && trimmed.front() == '"') {
    auto value = json::parse(trimmed);
    if (value && value->is_string()) return std::string(value->get_string());
  }
  return std::string(trimmed);
}

}  // namespace

bool names_skills(std::string_view text) {
  const auto all = lines(text);
  return std::any_of(all.begin(), all.end(), [](std::string_view line) { return line.starts_with(kPrefix); });
}

Result<std::vector<std::string>> requested_ids(std::string_view text, std::span<const SkillDescriptor> catalog) {
  std::vector<std::string> ids;
  for (const auto line : lines(text)) {
    if (!line.starts_with(kPrefix)) continue;
    const auto name = name_of(line);
    const SkillDescriptor* match = nullptr;
    std::size_t matches = 0;
    for (const auto& descriptor : catalog) {
      if (descriptor.id != name && descriptor.name != name) continue;
      match = &descriptor;
      ++matches;
    }
    if (matches != 1) return Error::coded(kExplicitNameUnavailable);
    if (std::find(ids.begin(), ids.end(), match->id) == ids.end()) ids.push_back(match->id);
  }
  return ids;
}

}  // namespace kovra::agent_skills

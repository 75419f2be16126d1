// The views of the skill methods: listing rows and inspection candidates.

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/skills/skill_requests.hpp"
#include "kovra/runtime/store/skill_records.hpp"

namespace kovra::runtime::skills {
namespace {

constexpr std::string_view kStudioPrefix = "studio-";

// Only project skills are ever held back. No list at all lets each of them through, while an empty
// list hides them all.
bool allowed(const agent_skills::SkillDescriptor& descriptor, const std::optional<std::vector<std::string>>& allow) {
  if (!allow || !descriptor.source.starts_with("project-")) return true;
  return std::find(allow->begin(), allow->end(), descriptor.id) != allow->end();
}

// The query must already be in lower case, as skill_list makes it: only the name and description
// are folded here.
bool matches(const agent_skills::SkillDescriptor& descriptor, std::string_view query) {
  if (query.empty()) return true;
  return unicode::to_lower(descriptor.name).find(query) != std::string::npos ||
         unicode::to_lower(descriptor.description).find(query) != std::string::npos;
}

// The installed Studio's name map, null when no install has that id.
Result<json::Value> studio_name(sqlite::Database& db, std::string_view install_id) {
  KOVRA_TRY(const auto name, store::skill_records::studio_name(db, install_id));
  if (!name) return json::Value(nullptr);
  return json::parse(*name);
}

}  // namespace

// Paging needs the rows in ascending id order, since the cursor is the last id handed out. The
// limit counts rows that pass the filters, not rows looked at.
Result<json::Array> list_rows(sqlite::Database& db, const std::vector<agent_skills::sqlite::InstalledDescriptor>& rows,
                              const std::optional<std::vector<std::string>>& allow, std::string_view cursor,
                              std::string_view query, std::size_t limit) {
  json::Array items;
  for (const auto& row : rows) {
    if (items.size() >= limit) break;
    const auto& descriptor = row.descriptor;
    if (descriptor.source == "cloud" || !allowed(descriptor, allow)) continue;
    // Strictly greater, so the row the cursor names is not repeated: with a, b and c, cursor "b"
    // goes on at c. An empty cursor starts at the beginning.
    if (!(descriptor.id > cursor) || !matches(descriptor, query)) continue;
    json::Object item;
    item["descriptor"] = descriptor.for_catalog().to_value();
    item["enabled"] = row.enabled;
    if (descriptor.source.starts_with(kStudioPrefix)) {
      // The source "studio-abc" gives the install id "abc". The view points into the row's
      // descriptor, which outlives this pass.
      const auto install = std::string_view(descriptor.source).substr(kStudioPrefix.size());
      KOVRA_TRY(auto name, studio_name(db, install));
      item["studio"] = json::Object{{"id", install}, {"name", std::move(name)}};
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Gives one entry per candidate, in the same order; a part that is missing or malformed becomes
// null instead of dropping the entry.
json::Array operation_candidates(const json::Array& candidates) {
  json::Array out;
  for (const auto& element : candidates) {
    json::Value path = nullptr;
    json::Value descriptor = nullptr;
    if (const auto* object = element.if_object()) {
      if (const auto* p = object->if_contains("path")) path = *p;
      const auto* revision = object->if_contains("revision");
      const auto* read = revision != nullptr && revision->is_object()
                             ? revision->get_object().if_contains("descriptor")
                             : nullptr;
      if (read != nullptr) {
        // Read through the descriptor type, so a malformed one shows as null and a good one takes
        // the same catalog form as in list_rows.
        if (auto parsed = agent_skills::SkillDescriptor::from_value(*read)) {
          descriptor = parsed->for_catalog().to_value();
        }
      }
    }
    out.push_back(json::Object{{"path", std::move(path)}, {"descriptor", std::move(descriptor)}});
  }
  return out;
}

}  // namespace kovra::runtime::skills

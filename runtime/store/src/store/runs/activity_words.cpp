/*
 * Turns activities and run states into text in the wanted language, taken from a JSON catalog
 * embedded in the program. A locale is first mapped to a language key, and both sentence and
 * run_text look up their words under that key. The catalog is parsed on first use and shared by
 * later calls. Words that are missing give an empty string, not an error. The detail of a hosted
 * activity needs no catalog: it is joined from the activity's own fields.
 */
#include "kovra/runtime/store/activity_words.hpp"

#include <vector>

#include "kovra/base/ascii.hpp"
#include "kovra/embedded/kovra_runtime_store.hpp"

namespace kovra::runtime::store::activity_words {

namespace {

// Null stands for a catalog without a usable "strings" object; find_key and run_text both accept
// it.
const json::Object* languages(const json::Value& catalog) {
  const json::Object* root = catalog.if_object();
  if (root == nullptr) return nullptr;
  const json::Value* strings = root->if_contains("strings");
  return strings == nullptr ? nullptr : strings->if_object();
}

// The catalog's spelling of a key equal to `wanted` ignoring ASCII case.
std::optional<std::string> find_key(const json::Object* langs, std::string_view wanted) {
  if (langs == nullptr) return std::nullopt;
  for (const auto& entry : *langs) {
    std::string_view key(entry.key().data(), entry.key().size());
    if (ascii::equals_ignoring_case(key, wanted)) return std::string(key);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

json::Value parse_catalog(std::string_view text) { return json::parse_embedded(text, "Activity catalog"); }

// Tries the whole tag, then its first part, then English; no locale at all asks for "vi". "pt_PT"
// becomes "pt-PT", and if the catalog lacks that, "pt" leads to "pt-BR". The fixed names are not
// checked against the catalog, so callers must cope with a missing one.
std::string locale_key(const json::Value& catalog, std::optional<std::string_view> locale) {
  std::string wanted(locale.value_or("vi"));
  for (char& c : wanted) {
    if (c == '_') c = '-';
  }
  const json::Object* langs = languages(catalog);
  if (auto key = find_key(langs, wanted)) return *key;

  const std::string lower = ascii::to_lower(wanted);
  const std::string primary = lower.substr(0, lower.find('-'));
  if (primary == "zh") {
    // A mark anywhere in the tag decides: "zh-Hant-HK" gives "zh-TW", while "zh-SG" has none and
    // gives "zh-Hans".
    for (std::string_view mark : {"tw", "hk", "mo", "hant"}) {
      if (lower.find(mark) != std::string::npos) return "zh-TW";
    }
    return "zh-Hans";
  }
  if (primary == "pt") return "pt-BR";
  if (!primary.empty()) {
    if (auto key = find_key(langs, primary)) return *key;
  }
  return "en";
}

}  // namespace detail

// A function-local static is initialised once even when several threads arrive together.
const json::Value& catalog() {
  static const json::Value parsed = detail::parse_catalog(embedded::kovra_runtime_store::activity_words_json);
  return parsed;
}

std::string locale_key(std::optional<std::string_view> locale) { return detail::locale_key(catalog(), locale); }

std::string sentence(const agent_types::activity::Activity& activity, std::optional<std::string_view> locale) {
  using agent_types::activity::Activity;
  const std::string key = locale_key(locale);
  if (auto text = agent_types::activity::sentence(catalog(), key, activity)) return std::move(*text);
  // Words missing for this activity fall back to the "thinking" sentence in the same language.
  if (auto text = agent_types::activity::sentence(catalog(), key, Activity::thinking())) return std::move(*text);
  return {};
}

// Each step passes null along, so a gap at any level, from the language to the state, ends in the
// empty string.
std::string run_text(std::string_view state, std::optional<std::string_view> locale) {
  const json::Object* langs = languages(catalog());
  if (langs == nullptr) return {};
  const std::string key = locale_key(locale);
  const json::Value* language = langs->if_contains(key);
  const json::Object* block = language == nullptr ? nullptr : language->if_object();
  const json::Value* run = block == nullptr ? nullptr : block->if_contains("run");
  const json::Object* states = run == nullptr ? nullptr : run->if_object();
  const json::Value* text =
      states == nullptr ? nullptr : states->if_contains(boost::json::string_view(state.data(), state.size()));
  if (text == nullptr || !text->is_string()) return {};
  return std::string(text->get_string());
}

// The lines are views into the activity and are copied only when joined. Query "a" with queries
// "a", "b" and url "u" gives the three lines a, b, u; with no lines the result is nullopt.
std::optional<std::string> hosted_activity_detail(const agent_types::hosted::HostedActivity& activity) {
  std::vector<std::string_view> lines;
  auto listed = [&](std::string_view text) {
    for (auto line : lines) {
      if (line == text) return true;
    }
    return false;
  };
  auto add_query = [&](std::string_view text) {
    if (!text.empty() && !listed(text)) lines.push_back(text);
  };
  if (activity.query) add_query(*activity.query);
  for (const auto& q : activity.queries) add_query(q);
  if (activity.pattern && !listed(*activity.pattern)) lines.push_back(*activity.pattern);
  if (activity.url) lines.push_back(*activity.url);
  if (lines.empty()) return std::nullopt;

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kovra::runtime::store::activity_words

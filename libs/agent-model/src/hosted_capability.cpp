// The hosted capability tables.

#include "kovra/agent_model/hosted_capability.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "kovra/base/json.hpp"
#include "kovra/embedded/kovra_agent_model.hpp"

namespace kovra::agent_model::hosted {

namespace {

// One flag covers domain filters and the use limit, so a provider that supports just one of them
// would need the field split. The views point at string literals, which live as long as the
// process.
struct SearchRow {
  std::string_view provider;
  std::string_view transport;
  bool filters_and_max_uses;
  std::vector<std::string_view> verified;
};

// Model names are compared whole, so a dated name needs its own entry beside the short one, as
// with "claude-sonnet-4-5" and "claude-sonnet-4-5-20250929".
const std::array<SearchRow, 3>& search_table() {
  static const std::array<SearchRow, 3> rows = {{
      {"openai", "responses", true,
       {"o3", "gpt-5", "gpt-4o", "gpt-4.1", "o4-mini", "gpt-6-sol", "gpt-6-luna", "gpt-5-mini", "gpt-5-nano",
        "gpt-6-astra", "gpt-6.1-sol", "gpt-4o-mini", "gpt-4.1-mini", "gpt-6.1-astra"}},
      {"anthropic", "messages", true,
       {"claude-opus-4-6", "claude-opus-4-7", "claude-haiku-5-5", "claude-haiku-4-5", "claude-sonnet-5-5",
        "claude-sonnet-4-6", "claude-sonnet-4-5", "claude-sonnet-4-20250514", "claude-haiku-4-5-20251001",
        "claude-sonnet-4-5-20250929"}},
      {"deepseek", "responses", false, {"deepseek-v4-pro"}},
  }};
  return rows;
}

// Ends the process on a malformed registry. Being noreturn, it lets callers use a value straight
// after the check that would have stopped.
[[noreturn]] void stop(const char* document, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", document, why.c_str());
  std::fflush(stderr);
  std::abort();
}

// A required member of a registry record; a missing one stops the process, naming the record.
const json::Value& required(const json::Object& o, std::string_view name, const char* document, const char* record) {
  const auto* v = o.if_contains(name);
  if (v == nullptr) stop(document, std::string("missing field `") + std::string(name) + "` in " + record);
  return *v;
}

// One entry that is not text stops the process instead of being skipped, so a damaged list cannot
// pass as a shorter one.
std::vector<std::string> texts(const json::Value& v, const char* document, const char* record) {
  if (!v.is_array()) stop(document, std::string("expected a list in ") + record);
  std::vector<std::string> out;
  for (const auto& s : v.get_array()) {
    if (!s.is_string()) stop(document, std::string("expected a text in ") + record);
    out.emplace_back(s.get_string());
  }
  return out;
}

// Owns its strings, because the parsed document they come from is destroyed when the loading
// lambda returns.
struct ImageEntry {
  std::string provider;
  std::string transport;
  std::vector<std::string> models;
};

const std::vector<ImageEntry>& image_entries() {
  // The lambda runs once, on the first call, so a malformed registry shows up at first use and not
  // at program start.
  static const std::vector<ImageEntry> entries = [] {
    constexpr const char* kDoc = "Image generation registry";
    const json::Value doc = json::parse_embedded(embedded::kovra_agent_model::image_generation_registry_json, kDoc);
    const auto& o = doc.as_object();
    const auto& version = required(o, "version", kDoc, "Registry");
    // With NDEBUG the assert disappears and the version value goes unchecked, though required
    // still insists that the field exists. The cast below keeps such a build free of an
    // unused-variable warning.
    assert(version.is_number() && version.to_number<std::uint32_t>() == 1);
    (void)version;
    std::vector<ImageEntry> out;
    for (const auto& e : required(o, "providers", kDoc, "Registry").as_array()) {
      const auto& entry = e.as_object();
      out.push_back(ImageEntry{std::string(required(entry, "provider", kDoc, "Entry").as_string()),
                               std::string(required(entry, "transport", kDoc, "Entry").as_string()),
                               texts(required(entry, "models", kDoc, "Entry"), kDoc, "Entry")});
    }
    return out;
  }();
  return entries;
}

}  // namespace

// Answers from the built-in table alone, without the cache. For deepseek with "deepseek-v4-pro" it
// gives transport responses, both feature flags false, verified true and no failure. A listed
// provider with an unlisted model keeps its transport and flags but gets the failure; an unlisted
// provider stays unsupported.
Capability capability(std::string_view provider, std::string_view model) {
  Capability out;
  out.revision = std::string(kNativeSearchRevision);
  out.transport = "unsupported";
  for (const auto& row : search_table()) {
    if (row.provider != provider) continue;
    out.transport = std::string(row.transport);
    out.supports_domain_filters = row.filters_and_max_uses;
    out.supports_max_uses = row.filters_and_max_uses;
    out.verified = std::find(row.verified.begin(), row.verified.end(), model) != row.verified.end();
  }
  if (!out.verified) out.failure = "web_search_model_unverified";
  return out;
}

// An entry counts only with the responses transport. The search goes on past an entry that does
// not fit, so a provider may have several.
bool image_generation_supported(std::string_view provider, std::string_view model) {
  for (const auto& e : image_entries()) {
    if (e.provider == provider && e.transport == "responses" &&
        std::find(e.models.begin(), e.models.end(), model) != e.models.end()) {
      return true;
    }
  }
  return false;
}

// Loads the rules on first use and keeps them for the life of the process, so the returned
// reference stays valid. Rules keep the order of the registry.
const std::vector<CompatibilityRule>& compatibility_rules() {
  static const std::vector<CompatibilityRule> rules = [] {
    constexpr const char* kDoc = "Native search compatibility registry";
    const json::Value doc = json::parse_embedded(embedded::kovra_agent_model::native_search_compatibility_json, kDoc);
    const auto& o = doc.as_object();
    const auto& version = required(o, "version", kDoc, "Registry");
    assert(version.is_number() && version.to_number<std::uint32_t>() == 1);
    (void)version;
    std::vector<CompatibilityRule> out;
    for (const auto& r : required(o, "constraints", kDoc, "Registry").as_array()) {
      const auto& rule = r.as_object();
      CompatibilityRule parsed;
      parsed.provider = std::string(required(rule, "provider", kDoc, "Rule").as_string());
      parsed.models = texts(required(rule, "models", kDoc, "Rule"), kDoc, "Rule");
      for (const auto& name : texts(required(rule, "unsupported_efforts", kDoc, "Rule"), kDoc, "Rule")) {
        const auto& names = agent_types::settings::kReasoningEffortNames;
        const auto it = std::find(names.begin(), names.end(), name);
        // Stopping here keeps a misspelt effort from silently weakening a rule.
        if (it == names.end()) stop(kDoc, "unknown reasoning effort in Rule");
        // The position in the name list becomes the enum value, so kReasoningEffortNames must
        // follow the order of ReasoningEffort: a name at position 2 turns into the enumerator with
        // value 2.
        parsed.unsupported_efforts.push_back(static_cast<agent_types::settings::ReasoningEffort>(it - names.begin()));
      }
      out.push_back(std::move(parsed));
    }
    return out;
  }();
  return rules;
}

}  // namespace kovra::agent_model::hosted

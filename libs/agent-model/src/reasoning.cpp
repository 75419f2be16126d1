// The reasoning-effort catalog.

#include "kovra/agent_model/reasoning.hpp"

#include <algorithm>

#include "kovra/embedded/kovra_agent_model.hpp"

namespace kovra::agent_model::reasoning {

namespace {

using agent_types::settings::kReasoningEffortNames;

// Tells which reasoning efforts a model supports and turns a chosen effort into a chat option. The
// embedded JSON catalog is parsed once into a list of Rules, and capabilities searches it by
// provider and model, mapping openrouter models to their publisher first. model_metadata refines
// that answer with the provider's own model entry. options refuses an effort that is not listed,
// and summary_settings switches reasoning off where the model allows it.
struct Rule {
  std::string provider;
  std::vector<std::string> models;
  std::vector<ReasoningEffort> supported_efforts;
  std::optional<ReasoningEffort> default_effort;
  std::string source;
};

// The position in kReasoningEffortNames becomes the enum value, so that list and ReasoningEffort
// must keep the same order. JSON null, other types and unknown names give nullopt.
std::optional<ReasoningEffort> effort_of(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < kReasoningEffortNames.size(); ++i) {
    if (kReasoningEffortNames[i] == v.get_string()) return static_cast<ReasoningEffort>(i);
  }
  return std::nullopt;
}

// The static is built on the first call, once even if several threads arrive together, and callers
// share the const list from then on.
const std::vector<Rule>& catalog() {
  static const std::vector<Rule> rules = [] {
    const json::Value doc =
        json::parse_embedded(embedded::kovra_agent_model::reasoning_catalog_json, "Reasoning capability catalog");
    std::vector<Rule> out;
    for (const auto& row : doc.as_array()) {
      const auto& o = row.as_object();
      Rule r;
      r.provider = std::string(o.at("provider").as_string());
      for (const auto& m : o.at("models").as_array()) r.models.emplace_back(m.as_string());
      // Every name here must be known, as the optional is dereferenced without a check.
      // default_effort below may be null and then stays empty.
      for (const auto& e : o.at("supported_efforts").as_array()) r.supported_efforts.push_back(*effort_of(e));
      r.default_effort = effort_of(o.at("default_effort"));
      r.source = std::string(o.at("source").as_string());
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rules;
}

// "name-<digits and dashes>"
bool dated(std::string_view model, std::string_view name) {
  // At least one character must follow the dash, hence the 2, which also keeps the index in range.
  // For the name "m-1", "m-1-20250101" matches, while "m-1-" and "m-1-mini" do not.
  if (model.size() < name.size() + 2 || model.substr(0, name.size()) != name || model[name.size()] != '-') return false;
  const std::string_view date = model.substr(name.size() + 1);
  return std::all_of(date.begin(), date.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

Capabilities answer(const Rule& rule) { return Capabilities{rule.supported_efforts, rule.default_effort, rule.source}; }

}  // namespace

// Exact names are tried over all rules before dated ones, so an exact entry in a later rule wins
// over a dated match in an earlier one. An unknown pair gives no efforts and the source kUnknown.
Capabilities capabilities(std::string_view provider, std::string_view model) {
  if (provider == "openrouter") {
    if (const auto slash = model.find('/'); slash != std::string_view::npos) {
      const std::string_view publisher = model.substr(0, slash);
      std::string rest(model.substr(slash + 1));
      std::optional<Capabilities> mapped;
      if (publisher == "x-ai") {
        mapped = capabilities("xai", rest);
      } else if (publisher == "google") {
        mapped = capabilities("gemini", rest);
      } else if (publisher == "anthropic") {
        // Dots become dashes for the lookup, so "anthropic/x-1.5" is searched as "x-1-5". This is
        // why rest is a copy and not a view.
        std::replace(rest.begin(), rest.end(), '.', '-');
        mapped = capabilities("anthropic", rest);
      } else if (publisher != "openrouter") {
        // Other publishers are looked up under their own name. A model starting with "openrouter/"
        // is not mapped and goes on to the catalog search with its full name.
        mapped = capabilities(publisher, rest);
      }
      if (mapped) {
        // The prefix shows that the answer was taken from the publisher's rules. A mapped model
        // with no efforts returns here too, with its source unchanged and no search under
        // openrouter.
        if (!mapped->supported_efforts.empty()) mapped->source = "openrouter_vendor_policy:" + mapped->source;
        return *mapped;
      }
    }
  }
  for (const auto& rule : catalog()) {
    if (rule.provider == provider && std::find(rule.models.begin(), rule.models.end(), model) != rule.models.end()) {
      return answer(rule);
    }
  }
  for (const auto& rule : catalog()) {
    if (rule.provider != provider) continue;
    for (const auto& name : rule.models) {
      if (dated(model, name)) return answer(rule);
    }
  }
  return Capabilities{{}, std::nullopt, std::string(kUnknown)};
}

Capabilities model_metadata(std::string_view provider, std::string_view model, const json::Value& entry) {
  Capabilities caps = capabilities(provider, model);
  // The catalog decides first: when it knows no efforts, the entry is not read at all.
  if (caps.supported_efforts.empty()) return caps;
  const json::Object* o = entry.if_object();
  if (provider == "openrouter") {
    const auto* params = o ? o->if_contains("supported_parameters") : nullptr;
    if (params && params->is_array()) {
      const auto& a = params->get_array();
      const bool listed = std::any_of(a.begin(), a.end(), [](const json::Value& v) {
        return v.is_string() && v.get_string() == "reasoning_effort";
      });
      // Only a parameter list that is present and lacks "reasoning_effort" takes the efforts away.
      // Without such a list the catalog's answer stands.
      if (!listed) {
        caps.supported_efforts.clear();
        caps.default_effort.reset();
      }
    }
    return caps;
  }
  if (provider == "deepseek") {
    const auto* effort = o ? o->if_contains("effort") : nullptr;
    const auto* levels = effort && effort->is_object() ? effort->get_object().if_contains("supported_levels") : nullptr;
    if (levels == nullptr || !levels->is_array()) return caps;
    std::vector<ReasoningEffort> read;
    for (const auto& v : levels->get_array()) {
      const auto level = effort_of(v);
      // One level outside low, high and max rejects the whole list, so a partly understood list is
      // not offered: "low" with "medium" gives no efforts at all.
      if (!level ||
          (*level != ReasoningEffort::low && *level != ReasoningEffort::high && *level != ReasoningEffort::max)) {
        return Capabilities{{}, std::nullopt, "provider_levels_require_adapter_update"};
      }
      read.push_back(*level);
    }
    std::optional<ReasoningEffort> def;
    if (const auto* d = effort->get_object().if_contains("default_level")) {
      def = effort_of(*d);
      // A default that is not among the levels just read is dropped, so the default is always one
      // of the supported efforts.
      if (def && std::find(read.begin(), read.end(), *def) == read.end()) def.reset();
    }
    // none is put in front of the provider's levels: "low" and "high" become none, low, high. An
    // empty list still gives none.
    std::vector<ReasoningEffort> supported{ReasoningEffort::none};
    supported.insert(supported.end(), read.begin(), read.end());
    return Capabilities{std::move(supported), def, "provider_model_catalog"};
  }
  return caps;
}

Result<chat::Options> options(const agent_types::settings::Settings& settings) {
  chat::Options out;
  if (!settings.reasoning_effort) return out;
  const auto caps = capabilities(settings.provider, settings.model);
  const auto asked = *settings.reasoning_effort;
  // The effort must match exactly; no nearest level is chosen. An unknown model lists nothing, so
  // any effort asked of it is refused.
  if (std::find(caps.supported_efforts.begin(), caps.supported_efforts.end(), asked) == caps.supported_efforts.end()) {
    return Error::coded("reasoning_effort_unsupported", kUnsupportedEffort);
  }
  out.reasoning_effort = std::string(agent_types::settings::name(asked));
  return out;
}

// Works on its own copy of the settings. Where the model does not list none, the effort already
// set is kept.
agent_types::settings::Settings summary_settings(agent_types::settings::Settings settings) {
  settings.web_search.reset();
  settings.image_generation.reset();
  const auto caps = capabilities(settings.provider, settings.model);
  if (std::find(caps.supported_efforts.begin(), caps.supported_efforts.end(), ReasoningEffort::none) !=
      caps.supported_efforts.end()) {
    settings.reasoning_effort = ReasoningEffort::none;
  }
  return settings;
}

}  // namespace kovra::agent_model::reasoning

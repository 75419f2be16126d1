// Hosted-tool checks and configuration.

#include "kovra/agent_model/hosted_config.hpp"

#include <algorithm>

#include "kovra/agent_model/failure.hpp"

namespace kovra::agent_model::hosted {

namespace {

// Checks the hosted web search and image generation in a settings object against the provider and
// model, and turns them into tool JSON for a chat request. validate runs the image checks first,
// then looks up the capability and hands the web search to validate_capability; neither changes
// its input. configure repeats the option checks and the image model check but not the capability
// check, so the effort, domain filter and use limit rules are settled in validate. Its results go
// into the request's hosted_tools and the options' extra_body.
json::Array text_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

json::Value image_tool(const agent_types::hosted::ImageGenerationOptions& o) {
  json::Object tool;
  tool.emplace("type", "image_generation");
  tool.emplace("model", o.model);
  tool.emplace("action", o.action);
  tool.emplace("size", o.size);
  tool.emplace("quality", o.quality);
  tool.emplace("output_format", o.output_format);
  tool.emplace("partial_images", 0);
  if (o.background) tool.emplace("background", *o.background);
  return tool;
}

}  // namespace

Result<void> validate_capability(const agent_types::settings::Settings& s, const Capability& c) {
  if (!s.web_search) return ok();
  KOVRA_TRY_VOID(s.web_search->validate());
  // The effort rules run before the verified check, so an unverified model with a listed conflict
  // fails with the effort code, not the model code. Without a chosen effort no rule applies.
  if (s.reasoning_effort) {
    for (const auto& rule : compatibility_rules()) {
      if (rule.provider != s.provider ||
          std::find(rule.models.begin(), rule.models.end(), s.model) == rule.models.end()) {
        continue;
      }
      const auto& bad = rule.unsupported_efforts;
      if (std::find(bad.begin(), bad.end(), *s.reasoning_effort) != bad.end()) {
        return failure::capability_failure("web_search_effort_unsupported");
      }
    }
  }
  if (!c.verified) return failure::capability_failure("web_search_model_unverified");
  const bool domains = !s.web_search->allowed_domains.empty() || !s.web_search->blocked_domains.empty();
  if (!c.supports_domain_filters && domains) return failure::capability_failure("web_search_domain_filter_unsupported");
  // Tests only whether a limit was given: settings without one pass here, even though configure
  // then sends 5 to anthropic.
  if (!c.supports_max_uses && s.web_search->max_uses)
    return failure::capability_failure("web_search_limit_unsupported");
  return ok();
}

Result<void> validate_image_generation(const agent_types::settings::Settings& s) {
  if (!s.image_generation) return ok();
  KOVRA_TRY_VOID(s.image_generation->validate());
  if (!image_generation_supported(s.provider, s.model))
    return failure::capability_failure("image_generation_model_unverified");
  return ok();
}

Result<void> validate(const agent_types::settings::Settings& s) {
  KOVRA_TRY_VOID(validate_image_generation(s));
  if (!s.web_search) return ok();
  KOVRA_TRY_VOID(s.web_search->validate());
  return validate_capability(s, capability(s.provider, s.model));
}

Result<void> configure(const agent_types::settings::Settings& s, chat::Request& request, chat::Options& options) {
  if (s.web_search) KOVRA_TRY_VOID(s.web_search->validate());
  if (s.image_generation) {
    KOVRA_TRY_VOID(s.image_generation->validate());
    if (!image_generation_supported(s.provider, s.model)) {
      return failure::capability_failure("image_generation_model_unverified");
    }
    request.hosted_tools.push_back(image_tool(*s.image_generation));
  }
  if (!s.web_search) return ok();
  const auto& w = *s.web_search;
  json::Object tool;
  if (s.provider == "anthropic") {
    // The hosted tool has the fixed name web_search, so a declared tool of that name would make
    // calls ambiguous.
    const bool conflict = std::any_of(request.tools.begin(), request.tools.end(),
                                      [](const chat::ToolDeclaration& t) { return t.name == "web_search"; });
    if (conflict) return Error::coded(kNameConflict);
    tool.emplace("type", "web_search_20250305");
    tool.emplace("name", "web_search");
    if (!w.allowed_domains.empty()) tool.emplace("allowed_domains", text_array(w.allowed_domains));
    if (!w.blocked_domains.empty()) tool.emplace("blocked_domains", text_array(w.blocked_domains));
    tool.emplace("max_uses", w.max_uses.value_or(5));
  } else {
    tool.emplace("type", "web_search");
    // One filter list is sent on this path: when both are filled, the allowed list wins and the
    // blocked one is left out, while the anthropic branch sends both.
    if (!w.allowed_domains.empty()) {
      tool.emplace("filters", json::Object{{"allowed_domains", text_array(w.allowed_domains)}});
    } else if (!w.blocked_domains.empty()) {
      tool.emplace("filters", json::Object{{"blocked_domains", text_array(w.blocked_domains)}});
    }
    // No default here: a limit of 3 gives max_tool_calls 3, and no limit adds no key.
    // insert_or_assign replaces a value the caller had already put in extra_body, and the same
    // holds for include below.
    if (w.max_uses) options.extra_body.insert_or_assign("max_tool_calls", *w.max_uses);
    if (s.provider != "deepseek") {
      options.extra_body.insert_or_assign("include",
                                          json::Array{"reasoning.encrypted_content", "web_search_call.action.sources"});
    }
  }
  request.hosted_tools.push_back(std::move(tool));
  return ok();
}

}  // namespace kovra::agent_model::hosted

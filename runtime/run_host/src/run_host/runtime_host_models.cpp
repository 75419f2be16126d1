// The models child agents may use: the catalogues of the person's providers, and the settings of
// a child from its parent's with a requested model (resolved against the catalogue as a remotely
// asked run's model is) and effort. The catalogues come from the
// desktop app through host calls; a provider whose catalogue cannot be fetched is left out.

#include "host_state.hpp"
#include "kovra/runtime/run_host/run_refusals.hpp"
#include "kovra/remote_relay/remote_model.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"

namespace kovra::runtime::run_host {
namespace {

// One provider's catalogue as the desktop app lists it, through the services' catalogue source.
RuntimeHost::Task<Result<json::Array>> host_models(const std::shared_ptr<services::RuntimeServices>& services,
                                                   std::string provider) {
  // The catalogue source is a callable that may be unset. Calling an empty one would throw, so the
  // absence becomes a coded error that callers handle like any other failed listing.
  if (!services->provider_catalogue) {
    co_return Error::coded("model_catalogue_unavailable", text::kCatalogueUnavailable);
  }
  auto listing = services->provider_catalogue(std::move(provider));
  co_return co_await std::move(listing);
}

}  // namespace

// Splits a requested name into provider and model. The part before the first colon counts as a
// provider only when it is listed and differs from the parent's; otherwise the whole text, colons
// included, is a model of the parent's provider. With parent "a" and providers "a" and "b", "b:m1"
// gives ("b", "m1"), while "m1:free" gives ("a", "m1:free") because "m1" is not a provider.
std::pair<std::string, std::string> requested_model(const std::vector<std::string>& providers,
                                                    std::string_view parent_provider, std::string_view requested) {
  const auto colon = requested.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view prefix = requested.substr(0, colon);
    const bool listed = std::find(providers.begin(), providers.end(), prefix) != providers.end();
    if (prefix != parent_provider && listed) {
      // Only the first colon separates, so "b:m1:free" keeps "m1:free" as the model name.
      return {std::string(prefix), std::string(requested.substr(colon + 1))};
    }
  }
  return {std::string(parent_provider), std::string(requested)};
}

namespace {

// Joins the catalogues one provider after another, in the order usable_providers gives them. A
// failed listing adds nothing, so when none can be read the result is an empty array and not an
// error.
RuntimeHost::Task<Result<json::Array>> provider_catalogues(std::shared_ptr<services::RuntimeServices> services,
                                                           std::string provider) {
  json::Array all;
  for (const auto& name : usable_providers(services->credentials, provider)) {
    auto listing = host_models(services, name);
    auto catalogue = co_await std::move(listing);
    if (!catalogue) continue;  // a provider that cannot be listed is left out
    for (auto& entry : *catalogue) all.push_back(std::move(entry));
  }
  co_return all;
}

// The parent's settings with the chosen catalogue model's limits, as a remotely asked run's
// settings are resolved; a model the catalogue does not offer to run is the agent's refusal.
Result<RuntimeHost::Settings> resolved_settings(const RuntimeHost::Settings& base, const json::Array& catalogue,
                                                const std::string& provider, const std::string& model,
                                                std::optional<agent_types::settings::ReasoningEffort> effort) {
  json::Object asked{{"provider", provider}, {"model", model}};
  if (effort) {
    // The enumerator's value is the index into the name table, so the two must keep the same
    // order; model_choices relies on this in the other direction. Without a requested effort the
    // key is left out altogether.
    asked["reasoning_effort"] = agent_types::settings::kReasoningEffortNames[static_cast<std::size_t>(*effort)];
  }
  const json::Value parent = base.to_value();
  auto resolved = remote_relay::resolve_remote_model(parent.as_object(), catalogue, json::Value(std::move(asked)));
  // A failed resolution and settings that cannot be read back both carry the one unavailable code,
  // each with its own message, so the caller has a single refusal to recognise.
  if (!resolved) return Error::coded(agent_core::ports::kAgentModelUnavailable, resolved.error().message);
  auto settings = RuntimeHost::Settings::from_value(json::Value(std::move(*resolved)));
  if (!settings) return Error::coded(agent_core::ports::kAgentModelUnavailable, settings.error().message);
  return std::move(*settings);
}

// Builds a child's settings along one of two paths. With no model, or one equal to the parent's,
// no catalogue is fetched and the parent's settings are copied with at most the effort replaced.
// Any other name is resolved against its provider's catalogue, and the effort goes into that
// resolution.
RuntimeHost::Task<Result<RuntimeHost::Settings>> child_settings(
    std::shared_ptr<services::RuntimeServices> services, std::optional<std::string> model, RuntimeHost::Settings base,
    std::optional<agent_types::settings::ReasoningEffort> effort) {
  RuntimeHost::Settings out = base;
  if (model && *model != base.model) {
    const auto providers = usable_providers(services->credentials, base.provider);
    auto [provider, name] = requested_model(providers, base.provider, *model);
    auto listing = host_models(services, provider);
    auto catalogue = co_await std::move(listing);
    // Unlike in provider_catalogues, a failed listing ends the call here: only this provider's
    // catalogue can resolve the chosen model.
    if (!catalogue) co_return std::move(catalogue).error();
    co_return resolved_settings(base, *catalogue, provider, name, effort);
  }
  if (effort) out.reasoning_effort = *effort;
  co_return out;
}

}  // namespace

RuntimeHost::Task<Result<json::Array>> RuntimeHost::provider_models(std::string provider) {
  return provider_catalogues(state_->services, std::move(provider));
}

// Turns catalogue entries into the names an agent may ask for. For run provider "a", an entry with
// id "m1" from "a" becomes "m1" and the same id from "b" becomes "b:m1", which requested_model
// splits again if "b" is a listed provider. Entries whose id or provider is missing or not a
// string are skipped.
std::vector<agent_core::ports::ModelChoice> model_choices(const json::Array& catalogue, std::string_view run_provider) {
  std::vector<agent_core::ports::ModelChoice> out;
  for (const auto& item : catalogue) {
    const auto* id = json::member(item, "id");
    const auto* provider = json::member(item, "provider");
    if (id == nullptr || !id->is_string() || provider == nullptr || !provider->is_string()) continue;
    agent_core::ports::ModelChoice choice;
    // Another provider's model is named as `settings` reads a requested model: "provider:model".
    choice.model = provider->get_string() == run_provider
                       ? std::string(id->get_string())
                       : std::string(provider->get_string()) + ":" + std::string(id->get_string());
    const auto* efforts = json::member(item, "efforts");
    // The second key is consulted only when the first is absent. A first key that holds something
    // other than an array leaves the model without efforts, and the second is not tried.
    if (efforts == nullptr) efforts = json::member(item, "reasoning_efforts");
    if (efforts != nullptr && efforts->is_array()) {
      for (const auto& effort : efforts->get_array()) {
        if (!effort.is_string()) continue;
        const auto& names = agent_types::settings::kReasoningEffortNames;
        const auto found = std::find(names.begin(), names.end(), std::string_view(effort.get_string()));
        // An effort name missing from the table is dropped, but the model stays in the list,
        // possibly with no efforts.
        if (found != names.end()) {
          choice.efforts.push_back(static_cast<agent_types::settings::ReasoningEffort>(found - names.begin()));
        }
      }
    }
    out.push_back(std::move(choice));
  }
  return out;
}

namespace {

RuntimeHost::Task<Result<std::vector<agent_core::ports::ModelChoice>>> agent_models(
    std::shared_ptr<services::RuntimeServices> services, std::string provider) {
  // The provider is copied into this call, not moved, because model_choices needs it again after
  // the await.
  auto listing = provider_catalogues(services, provider);
  auto catalogue = co_await std::move(listing);
  if (!catalogue) co_return std::move(catalogue).error();
  co_return model_choices(*catalogue, provider);
}

}  // namespace

// The run and the grant play no part in the answer: the choices follow from the provider in the
// settings and the catalogues that can be read.
RuntimeHost::Task<Result<std::vector<agent_core::ports::ModelChoice>>> RuntimeHost::provider_models(RunRecord,
                                                                                                   Settings settings,
                                                                                                   Grant) {
  return agent_models(state_->services, std::move(settings.provider));
}

RuntimeHost::Task<Result<RuntimeHost::Settings>> RuntimeHost::settings(
    std::optional<std::string> model, Settings base, std::optional<agent_types::settings::ReasoningEffort> effort) {
  return child_settings(state_->services, std::move(model), std::move(base), effort);
}

// The run is ignored, so this overload gives the same result as the one without it.
RuntimeHost::Task<Result<RuntimeHost::Settings>> RuntimeHost::settings(
    RunRecord, Settings base, std::optional<std::string> model,
    std::optional<agent_types::settings::ReasoningEffort> effort) {
  return child_settings(state_->services, std::move(model), std::move(base), effort);
}

}  // namespace kovra::runtime::run_host

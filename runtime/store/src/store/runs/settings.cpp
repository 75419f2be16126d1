// Checking and storing the model settings.

#include "kovra/runtime/store/settings.hpp"

#include "kovra/agent_model/provider.hpp"
#include "kovra/agent_model/reasoning.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::runtime::store::settings {

bool provider_accepted(std::string_view provider) {
  return provider == kBuiltInProvider || agent_model::provider::supported(provider);
}

// The provider is checked first, so an unknown one is reported as provider_unsupported before the
// settings' own validation can fail.
Result<void> validate_settings(const Settings& settings) {
  if (!provider_accepted(settings.provider)) return Error::coded("provider_unsupported", kProviderUnsupported);
  return settings.validate();
}

// Both lookups are made only for their errors and their results are dropped. The built-in provider
// skips them.
Result<void> check_model_choice(const Settings& settings) {
  if (settings.provider == kBuiltInProvider) return {};
  KOVRA_TRY_VOID(agent_model::reasoning::options(settings));
  KOVRA_TRY_VOID(agent_model::provider::model(settings));
  return {};
}

// One metadata row under the key 'settings' holds the latest choice, and each save replaces it.
// Unlike validate_settings, this does not check the provider against the accepted ones.
Result<void> save_settings(store::Store::Locked& store, const Settings& settings) {
  KOVRA_TRY_VOID(settings.validate());
  return sqlite::exec(store.connection(),
                      "INSERT INTO metadata(key,value) VALUES('settings',?1) "
                      "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                      settings.to_json());
}

}  // namespace kovra::runtime::store::settings

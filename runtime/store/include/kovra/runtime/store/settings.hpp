#pragma once
// The person's model settings: the checks every settings record passes before a run may use it,
// and their place in the state database.

#include <string_view>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store::settings {

using agent_types::settings::Settings;

inline constexpr std::string_view kProviderUnsupported = "Provider không được hỗ trợ.";

// The product's own provider, reached through the managed session rather than a key of its own.
inline constexpr std::string_view kBuiltInProvider = "kovra";

// True for the built-in provider and for every provider the model layer can call.
bool provider_accepted(std::string_view provider);

// The provider first, then the record's own checks.
Result<void> validate_settings(const Settings& settings);

// The model layer must know the model's provider and accept the asked reasoning effort; the
// built-in provider's models are judged by its own service.
Result<void> check_model_choice(const Settings& settings);

// Stores the record as the global settings, after its own checks.
Result<void> save_settings(store::Store::Locked& store, const Settings& settings);

}  // namespace kovra::runtime::store::settings

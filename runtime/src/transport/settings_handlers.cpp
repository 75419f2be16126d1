// settings.save: the person's model settings, checked and stored.

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/runtime/services/settings.hpp"
#include "kovra/runtime/transport/handlers.hpp"
#include "kovra/runtime/transport/params_reader.hpp"

namespace kovra::runtime::transport::handlers {

// Puts the decoded settings through validate_settings and then check_model_choice, and starts the
// store job only when both pass. The first failure is the answer, and nothing is written before
// it.
async::Task<Result<json::Value>> settings_save(Context context) {
  auto params = read_params<agent_types::settings::Settings>(context.params);
  if (!params) co_return params.error();
  auto valid = services::settings::validate_settings(*params);
  if (!valid) co_return valid.error();
  auto chosen = services::settings::check_model_choice(*params);
  if (!chosen) co_return chosen.error();
  // The job owns its own copy of the settings, which leaves params untouched for the reply built
  // after the wait.
  auto save = [settings = *params](store::Store::Locked& store) -> Result<void> {
    return services::settings::save_settings(store, settings);
  };
  auto saving = store::run_job(services::store_jobs(*context.services), store::JobKind::transaction, std::move(save));
  auto saved = co_await std::move(saving);
  if (!saved) co_return saved.error();
  co_return params->to_value();
}

}  // namespace kovra::runtime::transport::handlers

// settings.save: the person's model settings, checked and stored.

#include "kovra/agent_types/settings_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/settings.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {

// Each check ends the coroutine with its own error before a store job is started, so settings that
// fail one never reach the transaction.
async::Task<Result<json::Value>> settings_save(Context context) {
  auto params = rpc::read_params<agent_types::settings::Settings>(context.params);
  if (!params) co_return params.error();
  auto valid = store::settings::validate_settings(*params);
  if (!valid) co_return valid.error();
  auto chosen = store::settings::check_model_choice(*params);
  if (!chosen) co_return chosen.error();
  // The job owns a copy of the settings, because `params` is still needed for the reply.
  auto save = [settings = *params](store::Store::Locked& store) -> Result<void> {
    return store::settings::save_settings(store, settings);
  };
  auto saving = store::run_job(services::store_jobs(*context.services), store::JobKind::transaction, std::move(save));
  auto saved = co_await std::move(saving);
  if (!saved) co_return saved.error();
  // Answers with the record as parsed, not re-read from the store, and only after the job
  // succeeded.
  co_return params->to_value();
}

}  // namespace kovra::runtime::transport::handlers

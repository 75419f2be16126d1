// Provider operations through the journal: every model call is recorded, under its stream's id,
// before it is made, with the provider that will really serve it; the answer stream's row is
// written in the same commit.

#include "journal_rows.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/provider_operations.hpp"

namespace kovra::runtime::journal {

void RuntimeJournal::set_provider_models(std::map<std::string, std::string> models) {
  std::lock_guard lock(provider_mutex_);
  provider_models_ = std::move(models);
}

Result<std::string> RuntimeJournal::provider_route(const Settings& settings) {
  if (settings.provider != kBuiltInProvider) return settings.provider;
  std::lock_guard lock(provider_mutex_);
  if (provider_models_) {
    if (auto it = provider_models_->find(settings.model); it != provider_models_->end()) return it->second;
  }
  return Error::coded(kModelUnavailable);
}

Task<Result<void>> RuntimeJournal::begin_provider_operation(std::string run_id, std::string stream_id,
                                                            Settings settings, std::string fingerprint) {
  auto provider = provider_route(settings);
  if (!provider) {
    Result<void> refused = std::move(provider).error();
    co_return refused;
  }
  auto work = [run_id = std::move(run_id), stream_id = std::move(stream_id), provider = std::move(*provider),
               model = std::move(settings.model), fingerprint = std::move(fingerprint)](
                  store::Store::Locked& store, store::EventFeed&) -> Result<void> {
    return store::record_provider_operation(store.connection(), stream_id, run_id, provider, model, fingerprint);
  };
  auto recorded = co_await job(JobKind::plain, std::move(work));
  co_return recorded;
}

Task<Result<void>> RuntimeJournal::open_provider_stream(std::string run_id, std::string stream_id, Settings settings,
                                                        std::string fingerprint) {
  auto provider = provider_route(settings);
  if (!provider) {
    // The stream is opened as it would be without a provider to serve it; the call is refused.
    KOVRA_CO_TRY_VOID(co_await open_model_stream(std::move(run_id), std::move(stream_id), false));
    Result<void> refused = std::move(provider).error();
    co_return refused;
  }
  // One commit for both rows: the call's first write costs one synced commit, not two.
  auto work = [run_id = std::move(run_id), stream_id = std::move(stream_id), provider = std::move(*provider),
               model = std::move(settings.model), fingerprint = std::move(fingerprint)](
                  store::Store::Locked& store, store::EventFeed&) -> Result<void> {
    KOVRA_TRY(const auto conversation, run_conversation(store.connection(), run_id));
    KOVRA_TRY_VOID(store::open_stream(store.connection(), stream_id, run_id, conversation));
    return store::record_provider_operation(store.connection(), stream_id, run_id, provider, model, fingerprint);
  };
  auto recorded = co_await job(JobKind::transaction, std::move(work));
  co_return recorded;
}

}  // namespace kovra::runtime::journal

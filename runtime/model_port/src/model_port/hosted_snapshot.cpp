// Hosted-tool snapshot preparation.

#include "kovra/runtime/model_port/hosted_snapshot.hpp"

#include "kovra/agent_model/hosted_config.hpp"
#include "kovra/agent_model/model_listing.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/model_port/effective_settings.hpp"

namespace kovra::runtime::model_port {

namespace hosted = agent_model::hosted;

// With an account the scope ignores endpoint and key, so a new token for the same account keeps
// the same scope: provider "p" with account "7" hashes "p:account:7". Without one, a change of
// endpoint or key gives a new scope.
std::string credential_scope(const agent_types::settings::Settings& settings, std::string_view endpoint,
                             std::string_view api_key) {
  std::string text = settings.provider;
  if (settings.provider_account) {
    text += ":account:";
    text += *settings.provider_account;
  } else {
    text += ':';
    text += endpoint;
    text += ':';
    text += api_key;
  }
  return sha256_hex(text);
}

namespace {

// Refreshes the provider's catalog when its capability records went stale.
async::Task<Result<void>> refresh_catalog(const agent_types::settings::Settings& s,
                                          const agent_model::ClientTarget& target, async::CancellationToken token) {
  const std::string_view key = target.api_key.view();
  if (!hosted::catalog_expired(s.provider, target.endpoint, key, s.model)) co_return ok();
  std::optional<std::string> no_cursor;
  auto listed = co_await agent_model::provider::list_models(s.provider, target.api_key.clone(), no_cursor, token);
  if (!listed) co_return Error::coded("hosted_catalog_refresh_failed", listed.error().message);
  // A listing can succeed and still leave this model's record expired, so the cache is asked again
  // before the call may go on.
  if (hosted::catalog_expired(s.provider, target.endpoint, key, s.model)) {
    co_return Error::coded(failures::kMetadataRefreshRequired);
  }
  co_return ok();
}

}  // namespace

async::Task<Result<PreparedSnapshot>> prepare_snapshot(SnapshotInputs in, async::CancellationToken token) {
  auto& s = in.settings;
  KOVRA_CO_TRY(const auto identity, agent_model::provider::model(s));
  agent_model::ClientTarget target = in.client.target(s.provider, identity);
  if (target.api_key.size() == 0) co_return Error::coded("provider_credential_missing", "Provider credential missing");
  // Must come before the capability lookup, which reads the records this refresh renews.
  KOVRA_CO_TRY_VOID(co_await refresh_catalog(s, target, token));
  const std::string_view key = target.api_key.view();
  auto capability = hosted::cached_capability(s.provider, target.endpoint, key, s.model);
  // No record for this endpoint and key: fall back to what is known of the provider and model
  // alone. The checks below rely on capability being set from here on.
  if (!capability) capability = hosted::capability(s.provider, s.model);
  KOVRA_CO_TRY_VOID(hosted::validate_capability(s, *capability));
  KOVRA_CO_TRY_VOID(hosted::validate_image_generation(s));

  hosted::ExecutionSnapshot candidate;
  candidate.scope = credential_scope(s, target.endpoint, key);
  candidate.capability = *capability;
  KOVRA_CO_TRY(candidate.key, hosted::ExecutionSnapshot::key_of(s));
  candidate.cache_key = hosted::cache_key(s.provider, target.endpoint, key, s.model);
  candidate.generation = hosted::CATALOG_GENERATION.load();
  // Moved last because key is a view into target's own buffer, and the scope and cache key above
  // are computed from it.
  candidate.target_ = std::move(target);

  // Covers a search that effective_settings did not add; managed calls are left as they came. s
  // refers to in.settings, so the change reaches both admit and the returned settings.
  if (in.web_search_allowed && !in.managed && !s.web_search && capability->verified) {
    s.web_search = default_web_search();
    in.auto_web_search = true;
  }
  // Has to run before in.settings is moved into the result, since s is that same object.
  KOVRA_CO_TRY(auto admitted, hosted::ExecutionSnapshot::admit(std::move(candidate), s));
  co_return PreparedSnapshot{std::move(admitted), std::move(in.settings), in.auto_web_search};
}

}  // namespace kovra::runtime::model_port

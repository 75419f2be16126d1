// provider.models and provider.capabilities: a provider's model list, page by page, and the
// reasoning efforts one of its models accepts.

#include "kovra/agent_model/model_listing.hpp"
#include "kovra/agent_model/reasoning.hpp"
#include "kovra/runtime/protocol/provider_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/settings.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport::handlers {
namespace {

// Providers whose reasoning options come from their own model lists rather than the catalog.
bool lists_reasoning(std::string_view provider) { return provider == "openrouter" || provider == "deepseek"; }

// The reasoning record of the listed model `model` on the first page.
Result<json::Value> listed_capabilities(const json::Object& page, std::string_view model) {
  const auto* models = page.if_contains("models");
  if (models == nullptr || !models->is_array()) return rpc::service_error("model_not_in_catalog");
  for (const auto& entry : models->get_array()) {
    const auto* item = entry.if_object();
    if (item == nullptr) continue;
    const auto* id = item->if_contains("id");
    if (id == nullptr || !id->is_string() || id->get_string() != model) continue;
    json::Object reply;
    reply["supported_efforts"] = json::member_or_null(*item, "supported_efforts");
    reply["default_effort"] = json::member_or_null(*item, "default_effort");
    reply["source"] = json::member_or_null(*item, "reasoning_source");
    return json::Value(std::move(reply));
  }
  return rpc::service_error("model_not_in_catalog");
}

json::Value catalog_capabilities(std::string_view provider, std::string_view model) {
  auto found = agent_model::reasoning::capabilities(provider, model);
  protocol::ReasoningCapabilities record{std::move(found.supported_efforts), found.default_effort,
                                         std::move(found.source)};
  return json::to_json_value(record);
}

}  // namespace

async::Task<Result<json::Value>> provider_models(Context context) {
  auto params = rpc::read_params<protocol::ProviderModelsParams>(context.params);
  if (!params) co_return params.error();
  std::optional<crypto::SecretBuffer> key;
  if (params->key) {
    key = crypto::SecretBuffer(*params->key);
    crypto::wipe(*params->key);
  } else {
    key = context.services->credentials.api_key(params->provider);
  }
  if (!key) co_return rpc::service_error("api_key_required");
  auto listing = agent_model::provider::list_models(std::move(params->provider), std::move(*key),
                                                    std::move(params->cursor), async::CancellationToken());
  auto page = co_await std::move(listing);
  if (!page) co_return page.error();
  co_return json::Value(std::move(*page));
}

async::Task<Result<json::Value>> provider_capabilities(Context context) {
  auto params = rpc::read_params<protocol::ProviderCapabilitiesParams>(context.params);
  if (!params) co_return params.error();
  if (!store::settings::provider_accepted(params->provider)) {
    co_return Error::coded("provider_invalid", "Provider không hợp lệ.");
  }
  if (!lists_reasoning(params->provider)) co_return catalog_capabilities(params->provider, params->model);
  auto key = context.services->credentials.api_key(params->provider);
  if (!key) co_return rpc::service_error("provider_connect_required");
  auto listing = agent_model::provider::list_models(params->provider, std::move(*key), std::nullopt,
                                                    async::CancellationToken());
  auto page = co_await std::move(listing);
  if (!page) co_return page.error();
  co_return listed_capabilities(*page, params->model);
}

}  // namespace kovra::runtime::transport::handlers

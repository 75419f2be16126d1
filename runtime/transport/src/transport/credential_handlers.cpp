// credential.save, credential.delete, credential.status and managed.session: the provider keys and
// the managed session, in memory only.

#include "kovra/runtime/host_contract/managed_session.hpp"
#include "kovra/runtime/host_contract/secret_codec.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/transport/flag_reply.hpp"
#include "kovra/runtime/transport/handlers.hpp"

namespace kovra::runtime::transport {
namespace params {

struct CredentialSaveParams {
  std::string provider;
  crypto::SecretBuffer key;
};

struct CredentialDeleteParams {
  std::string provider;
};

}  // namespace params
}  // namespace kovra::runtime::transport

namespace kovra::json {

template <>
struct Codec<runtime::transport::params::CredentialSaveParams>
    : Record<runtime::transport::params::CredentialSaveParams> {
  using T = runtime::transport::params::CredentialSaveParams;
  static constexpr std::string_view name = "CredentialSaveParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("provider", &T::provider), required("key", &T::key));
  }
};

template <>
struct Codec<runtime::transport::params::CredentialDeleteParams>
    : Record<runtime::transport::params::CredentialDeleteParams> {
  using T = runtime::transport::params::CredentialDeleteParams;
  static constexpr std::string_view name = "CredentialDeleteParams";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() { return std::make_tuple(required("provider", &T::provider)); }
};

}  // namespace kovra::json

namespace kovra::runtime::transport::handlers {
namespace {

constexpr std::size_t kMaxKeyBytes = 8192;

bool provider_check(std::string_view provider) {
  return provider == "kovra" || services::provider_supported(provider);
}

}  // namespace

async::Task<Result<json::Value>> credential_save(Context context) {
  auto params = rpc::read_params<params::CredentialSaveParams>(context.params);
  if (!params) co_return params.error();
  if (!provider_check(params->provider)) co_return rpc::service_error("provider_invalid");
  if (params->key.empty() || params->key.size() > kMaxKeyBytes) {
    co_return Error::coded("api_key", "API key không hợp lệ.");
  }
  context.services->credentials.save_api_key(std::move(params->provider), std::move(params->key));
  co_await session::model_transport_ready(*context.services);
  co_return flag_reply("saved", true);
}

async::Task<Result<json::Value>> credential_delete(Context context) {
  auto params = rpc::read_params<params::CredentialDeleteParams>(context.params);
  if (!params) co_return params.error();
  context.services->credentials.delete_api_key(params->provider);
  co_return flag_reply("deleted", true);
}

async::Task<Result<json::Value>> credential_status(Context context) {
  co_return json::Value(context.services->credentials.status());
}

async::Task<Result<json::Value>> managed_session(Context context) {
  auto read = host_contract::ManagedSession::from_value(context.params);
  if (!read) co_return read.error();
  auto checked = host_contract::check_managed_session(*read, services::provider_supported);
  if (!checked) co_return checked.error();
  services::ManagedSession session{std::move(read->endpoint), std::move(read->token), read->business_id,
                                   std::move(read->models)};
  context.services->credentials.set_managed_session(std::move(session));
  co_await session::model_transport_ready(*context.services);
  co_return flag_reply("ready", true);
}

}  // namespace kovra::runtime::transport::handlers

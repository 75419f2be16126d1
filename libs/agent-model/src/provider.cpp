// The provider registry and the client of one API key.

#include "kovra/agent_model/provider.hpp"

#include <boost/url/parse.hpp>

#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/embedded/kovra_agent_model.hpp"

namespace kovra::agent_model::provider {

namespace {

// Finds the first row whose "id" equals the provider exactly, passing over malformed rows. The
// pointer leads into the static registry and stays valid for the life of the process.
const json::Value* row_of(std::string_view provider) {
  const auto& rows = registry();
  if (!rows.is_array()) return nullptr;
  for (const auto& row : rows.get_array()) {
    const auto* id = row.is_object() ? row.get_object().if_contains("id") : nullptr;
    if (id != nullptr && id->is_string() && id->get_string() == provider) return &row;
  }
  return nullptr;
}

}  // namespace

// Parsed on the first call; the initialisation of a local static is thread-safe, so concurrent
// first callers share one value.
const json::Value& registry() {
  static const json::Value value =
      json::parse_embedded(embedded::kovra_agent_model::provider_registry_json, "Provider registry");
  return value;
}

bool supported(std::string_view provider) { return row_of(provider) != nullptr; }

// Settings are validated first, then a blank model, an unknown provider and an adapter name
// without a kind each get their own error code. A row without a string "adapter" is treated like
// an unknown provider.
Result<ModelIdentity> model(const agent_types::settings::Settings& settings) {
  KOVRA_TRY_VOID(settings.validate());
  if (unicode::trim(settings.model).empty()) return Error::coded("model_missing", "Hãy chọn model trong Cài đặt.");
  const json::Value* row = row_of(settings.provider);
  const json::Value* adapter = row != nullptr ? row->get_object().if_contains("adapter") : nullptr;
  if (adapter == nullptr || !adapter->is_string()) {
    return Error::coded("provider_unsupported", "Provider chưa được hỗ trợ.");
  }
  std::string_view name = adapter->get_string();
  // This one model overrides its registry row and uses another adapter. Client::target tests for
  // the same adapter and model name to send it to the DeepSeek endpoint, so the two conditions
  // must change together.
  if (settings.provider == "deepseek" && settings.model == "deepseek-v4-pro") name = "openai_resp";
  const auto kind = adapter_kind_of(name);
  if (!kind) return Error::coded("adapter_missing", "Adapter chưa được cài đặt.");
  return ModelIdentity{*kind, settings.model, false};
}

std::string_view default_endpoint(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::openai_resp: return "https://api.openai.com/v1/";
    case AdapterKind::anthropic: return "https://api.anthropic.com/v1/";
    case AdapterKind::gemini: return "https://generativelanguage.googleapis.com/";
    case AdapterKind::deepseek: return kDeepSeekEndpoint;
    case AdapterKind::open_router: return "https://openrouter.ai/api/v1/";
    case AdapterKind::groq: return "https://api.groq.com/openai/v1/";
    case AdapterKind::xai: return "https://api.x.ai/v1/";
    case AdapterKind::mistral: return "https://api.mistral.ai/v1/";
  }
  return "";
}

// An endpoint given to client_for wins over both the special case and the adapter's default. The
// target receives its own clone of the key, so the client keeps its key and can produce further
// targets.
ClientTarget Client::target(std::string provider, const ModelIdentity& identity) const {
  std::string endpoint;
  if (endpoint_) {
    endpoint = *endpoint_;
  } else if (identity.adapter == AdapterKind::openai_resp && identity.model == "deepseek-v4-pro") {
    endpoint = std::string(kDeepSeekEndpoint);
  } else {
    endpoint = std::string(default_endpoint(identity.adapter));
  }
  return ClientTarget{identity, std::move(provider), std::move(endpoint), key_->clone()};
}

// A given endpoint is checked here, before a client exists; without one, target picks the default
// later.
Result<Client> client_for(crypto::SecretBuffer key, std::optional<std::string> endpoint) {
  if (endpoint) {
    auto parsed = boost::urls::parse_absolute_uri(*endpoint);
    if (!parsed) return Error::coded("invalid_endpoint", parsed.error().message());
    const auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
      return Error::coded("invalid_endpoint", "Model endpoint must be HTTP(S)");
    }
    if (!parsed->encoded_user().empty() || parsed->has_password()) {
      return Error::coded("invalid_endpoint", "Model endpoint must not embed credentials");
    }
    if (endpoint->empty() || endpoint->back() != '/') {
      return Error::coded("invalid_endpoint", "Model endpoint must end with '/'");
    }
    // Narrows the scheme test above: check_url allows plain http only to a loopback host. Its
    // message is kept, but under this function's own error code.
    if (auto safe = http::check_url(*endpoint); !safe) return Error::coded("invalid_endpoint", safe.error().message);
  }
  return Client(std::move(key), std::move(endpoint));
}

}  // namespace kovra::agent_model::provider

#pragma once
// The model lists of the outside providers: one page of a provider's models, normalised into the
// runtime's model page.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_model::provider {

inline constexpr std::size_t kListBodyLimit = 2000000;

// Lists one page of the provider's models. `host` replaces the provider's API host (an absolute
// URL ending in "/"), for a provider reached through a loopback endpoint.
async::Task<Result<json::Object>> list_models(std::string provider, crypto::SecretBuffer key,
                                              std::optional<std::string> cursor, async::CancellationToken token,
                                              std::optional<std::string> host = std::nullopt);

Result<std::string> page_url(std::string_view base, std::string_view query_key,
                             const std::optional<std::string>& cursor);

Result<json::Object> parse_models(std::string_view provider, const json::Value& body);

}  // namespace kovra::agent_model::provider

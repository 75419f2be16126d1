#pragma once
// What the settings page shows of a Studio's outside-service connections: each declaration with
// whether the person configured it. Secrets are never read; only the `studio_connections` rows.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/studio_connections.hpp"
#include "kovra/studio_contract/connections.hpp"

namespace kovra::runtime::studios {

// The address a person registers with the service for their own OAuth app.
inline constexpr std::string_view kOauthRedirectUri = "http://127.0.0.1:47863/kovra/studio/oauth";

// One summary per declaration, in manifest order.
json::Array connection_summaries(const std::vector<studio_contract::ConnectionDecl>& declared,
                                 const std::map<std::string, std::string>& configured);

}  // namespace kovra::runtime::studios

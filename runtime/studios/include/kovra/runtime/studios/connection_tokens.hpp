#pragma once
// The access token of an OAuth 2.0 connection as a core's outside request uses it: renewed at the
// service's token endpoint shortly before it expires, or when the service has just refused it, and
// written back to the app's vault. Renewals of every connection take the service's refresh lock one
// at a time, and each reads the vault again under it, so requests that found the same expiring
// token cause one token request between them.

#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_connections {
class HttpClient;
struct FetchRequest;
}  // namespace kovra::studio_connections

namespace kovra::runtime::studios {

struct StudioService;

// Seconds before `expires_at` from which a token counts as due.
inline constexpr std::int64_t kTokenRefreshMargin = 60;

// The token record to inject: `held` unchanged when no renewal is due (and not `force`d), the
// vault's record when another renewal already replaced the held token, or the new record once the
// vault holds it. A refused renewal deletes the connection's row, keeps the vault record and fails
// "studio_connection_reauthorize".
async::Task<Result<json::Value>> refresh_connection_token(std::shared_ptr<StudioService> service,
                                                          std::shared_ptr<services::RuntimeServices> services,
                                                          std::string install_id, std::string key,
                                                          std::string token_url, json::Value held, bool force);

// A core's request on an OAuth 2.0 connection, from the vault record `held` on: the token renewed
// when due, the request sent, and after a 401 (only when the record has a text refresh token) one
// forced renewal and one more attempt, whose answer is final. A connection that is not
// `configured` while the vault still holds its tokens lost them to a refused renewal: it fails
// "studio_connection_reauthorize" before anything is sent, whatever the token's expiry says.
async::Task<Result<json::Value>> fetch_oauth2(std::shared_ptr<StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::shared_ptr<const studio_connections::HttpClient> client,
                                              std::string install_id, studio_contract::ConnectionDecl connection,
                                              studio_connections::FetchRequest request, json::Value held,
                                              bool configured, async::CancellationToken cancel);

}  // namespace kovra::runtime::studios

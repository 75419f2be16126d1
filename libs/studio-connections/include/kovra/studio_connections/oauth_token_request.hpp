#pragma once
// A request to an OAuth 2.0 token endpoint over the Studio HTTP client: the form POSTed, the
// answer read as JSON or, failing that, as a form. Used for the code exchange of a sign-in and for
// the renewal of an access token.

#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_connections/http_client.hpp"
#include "kovra/studio_connections/studio_oauth.hpp"

namespace kovra::studio_oauth {

// The token answer, whatever its shape, or: "studio_oauth_url_invalid" (not an https URL),
// "studio_oauth_unreachable" (sending or receiving failed; the cause is never passed on, as it may
// name the address), "studio_oauth_token_invalid" (a body over 65536 bytes, or neither JSON nor a
// UTF-8 form) or "studio_oauth_refused: {error}". The form's values are wiped once sent. The
// host is resolved on `blocking` (the resolver blocks).
async::Task<Result<json::Value>> request_token(std::string token_url, FormFields fields,
                                               std::shared_ptr<const studio_connections::HttpClient> client,
                                               async::Executor blocking, async::CancellationToken cancel);

}  // namespace kovra::studio_oauth

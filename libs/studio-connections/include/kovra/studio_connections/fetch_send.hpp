#pragma once
// Sending a checked outside request and reading its answer for the core: the secret added where
// the connection declares it, the answer's status, its headers filtered (set-cookie dropped, only
// tab and visible ASCII values, lower-case names, the last value of a name at its first place) and
// its body capped at 8 MiB before a piece is appended, every copy of a secret hidden in both, and
// the body given as text when it is UTF-8, else as base64.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_connections/http_client.hpp"
#include "kovra/studio_connections/request_checks.hpp"

namespace kovra::studio_connections {

// The request on the client with `secret` injected: the form-encoded query pair appended, or the
// header (prefix then secret) as a credential header; "studio_connection_secret_invalid" when that
// header value would hold a control byte. The resolver step of the client runs here.
Result<http::Request> build_request(const HttpClient& client, const ConnectionDecl& connection,
                                    const CheckedRequest& request, std::string_view secret);

// Sends the request and gives the `FetchResponse` object, with each of `secrets` hidden in list
// order. Fails "studio_connection_cancelled" when `cancel` fires first (the connection is dropped),
// "studio_connection_response_too_large" past kResponseLimit, and "studio_connection_unreachable: "
// with the transport's text otherwise. The secrets' copies are wiped before the task ends.
async::Task<Result<json::Value>> perform_fetch(http::Request request, std::vector<std::string> secrets,
                                               async::CancellationToken cancel);

// The failure's own message cut before its first " for url ", so an address (which may carry a
// secret in its query) never reaches the core.
std::string transport_error_text(const Error& error);

}  // namespace kovra::studio_connections

#pragma once
// One attempt of an outside-service request of an OAuth 2.0 connection: the request is checked
// again, sent with the access token as its bearer credential, and both the access and the refresh
// token are hidden from the answer. Which token to use (and whether to refresh it first) is the
// caller's: see kovra/runtime/studios/connection_tokens.hpp. The host is resolved on `blocking`
// (the resolver blocks).

#include <memory>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/connections.hpp"

namespace kovra::studio_connections {

class HttpClient;
struct FetchRequest;

// The `FetchResponse` object, or an error: "studio_connection_not_configured" when the record
// holds no text `access_token`, a check's refusal, or the send's failure. The token copies taken
// for the request are wiped before they are released.
async::Task<Result<json::Value>> send_with_token(std::shared_ptr<const HttpClient> client, async::Executor blocking,
                                                 studio_contract::ConnectionDecl connection, FetchRequest request,
                                                 json::Value token_record, async::CancellationToken cancel);

}  // namespace kovra::studio_connections

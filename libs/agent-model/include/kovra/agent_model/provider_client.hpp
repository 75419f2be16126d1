#pragma once
// The provider client: sends a chat request to one provider endpoint through its wire codec and
// hands back the streamed answer as stream events.
//
// Every server-sent event passes the options' frame hook (its data and a JSON parse of it) before
// the codec reads it. The API key stays in a wiped buffer; it goes into the request's credential
// header and nowhere else.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_model/chat.hpp"
#include "kovra/agent_model/codec.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/crypto.hpp"

namespace kovra::agent_model {

// Where one request goes: the model, the provider id failures are classified for, the endpoint's
// base URL (ending in "/") and the key.
struct ClientTarget {
  ModelIdentity model;
  std::string provider;
  std::string endpoint;
  crypto::SecretBuffer api_key;

  ClientTarget clone() const { return ClientTarget{model, provider, endpoint, api_key.clone()}; }
};

// The largest error body kept for classification.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

class ChatStream {
 public:
  struct State;
  explicit ChatStream(std::shared_ptr<State> state);

  // The next event; nothing once the answer is over (after its end record, or at the end of a
  // body that carried none). Failures: the provider's error frames (classified), transport
  // failures of the HTTP client, and a body that is not a valid event stream.
  async::Task<Result<std::optional<chat::StreamEvent>>> next(async::CancellationToken token);

  // The answer is over: what is left of the body (its end) is read and dropped for a moment, so
  // the connection stays open for the next request (http::Response::release).
  void release();

 private:
  std::shared_ptr<State> state_;
};

// The HTTP request for a chat call, without sending it.
Result<http::Request> build_request(const ClientTarget& target, const chat::Request& request,
                                    const chat::Options& options);

// Sends the request and answers once the provider accepted it (a 2xx status). Another status
// fails with failure::provider_status (status and up to kErrorBodyLimit bytes of body).
async::Task<Result<ChatStream>> stream_chat(ClientTarget target, chat::Request request, chat::Options options,
                                            async::CancellationToken token);

}  // namespace kovra::agent_model

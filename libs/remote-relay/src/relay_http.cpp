// The loopback HTTP exchange of relay requests.

#include "kovra/remote_relay/relay_http.hpp"

namespace kovra::remote_relay {

async::Task<Result<HttpReply>> exchange(RelayEndpoint, HttpRequest, std::shared_ptr<const async::Clock>) {
  co_return Error::coded(kUnreachable);
}

RelayResult<RelayReply> read_reply(HttpReply, bool) { return RelayFailure::coded(kServiceError); }

async::Task<RelayResult<RelayReply>> send_request(RelayEndpoint endpoint, HttpRequest request,
                                                  std::shared_ptr<const async::Clock> clock) {
  const bool raw = request.raw;
  auto reply = co_await exchange(std::move(endpoint), std::move(request), std::move(clock));
  if (!reply) co_return RelayFailure::plain(std::move(reply).error());
  co_return read_reply(std::move(reply).value(), raw);
}

}  // namespace kovra::remote_relay

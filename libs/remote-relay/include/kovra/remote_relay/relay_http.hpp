#pragma once
// The HTTP/1.1 exchange of one relay request over loopback TCP: connect, send, read the whole
// reply within one deadline, and read it as the relay link expects. The client follows no redirect
// (a 3xx is a non-success reply), keeps at most 16 MiB of reply, and tells transport failures from
// the relay's own refusals, whose HTTP status it keeps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kovra/base/async/clock.hpp"
#include "kovra/remote_relay/signed_request.hpp"

namespace kovra::remote_relay {

inline constexpr std::size_t kReplyLimit = 16777216;
inline constexpr std::string_view kUnreachable = "remote_unreachable";
inline constexpr std::string_view kResponseTooLarge = "remote_response_too_large";
inline constexpr std::string_view kServiceError = "remote_service_error";

// A reply as it came, before it is read.
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Sends `request` to `endpoint` and reads the whole reply, all within `request.deadline` measured
// on `clock` (the executor's steady clock when null); past it the connection is closed.
// Failures: "remote_unreachable" (connection, time-out, protocol or read failure), and
// "remote_response_too_large" for a reply of more than kReplyLimit bytes, announced or counted.
async::Task<Result<HttpReply>> exchange(RelayEndpoint endpoint, HttpRequest request,
                                        std::shared_ptr<const async::Clock> clock = nullptr);

// Reads a reply: a 2xx gives the bytes with `raw`, else {} for an empty body or the body as JSON
// (the JSON reader's failure otherwise); any other status fails with the relay's code from
// `detail` (relay_error_code) or "remote_service_error", with the status kept.
RelayResult<RelayReply> read_reply(HttpReply reply, bool raw);

// exchange, then read_reply.
async::Task<RelayResult<RelayReply>> send_request(RelayEndpoint endpoint, HttpRequest request,
                                                  std::shared_ptr<const async::Clock> clock = nullptr);

}  // namespace kovra::remote_relay

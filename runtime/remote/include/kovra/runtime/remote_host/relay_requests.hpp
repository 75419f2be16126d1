#pragma once
// How every request of this device to the relay leaves: the path and method checks, registration
// first for a signed request, the stored link's endpoint and bearer token, the four signature
// headers, the loopback exchange, and a non-success reply turned into the relay's own code.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::remote_relay {
struct SignedRequest;
}

namespace kovra::runtime::remote_host {

class RemoteHost;

// A successful reply: JSON, or bytes when the request asked for the raw reply.
using RelayReply = std::variant<json::Value, std::string>;

// One exchange's outcome with the HTTP status when the relay answered (0 when it did not); the
// failure of a non-success reply is the relay's code, or "remote_service_error".
struct RelayExchange {
  Result<RelayReply> reply;
  std::uint16_t status = 0;
};

async::Task<RelayExchange> exchange(std::shared_ptr<RemoteHost> host, remote_relay::SignedRequest request);
// As `exchange`, for callers that do not look at the status.
async::Task<Result<RelayReply>> send(std::shared_ptr<RemoteHost> host, remote_relay::SignedRequest request);
// As `send`; a bytes reply becomes {"data": <standard base64>}.
async::Task<Result<json::Value>> request(std::shared_ptr<RemoteHost> host, remote_relay::SignedRequest request);

// The signature of `bytes` with the stored device key, standard base64, padded.
Result<std::string> sign(const RemoteHost& host, std::string_view bytes);

// Registers the stored device key with the relay unless it already is (37.105): double-checked
// under the registration lock.
async::Task<Result<void>> register_device(std::shared_ptr<RemoteHost> host);
// Forgets the device key and asks the relay to delete the device record; the key is forgotten
// even when the request fails. Answers whether a request was made.
async::Task<Result<bool>> detach(std::shared_ptr<RemoteHost> host);

}  // namespace kovra::runtime::remote_host

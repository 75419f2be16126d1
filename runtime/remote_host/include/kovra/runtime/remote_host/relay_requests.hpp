#pragma once
// How every request of this device to the relay leaves: the path and method checks, registration
// first for a signed request, the stored link's endpoint and bearer token, the four signature
// headers, the loopback exchange, and a non-success reply turned into the relay's own code with
// its HTTP status kept.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/remote_relay/signed_request.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// The one road of relay requests. The failure keeps the HTTP status of a non-success reply. A
// signed request the relay refuses because it does not know the device clears the registered
// flag, so the next signed request registers the key again.
async::Task<remote_relay::RelayResult<remote_relay::RelayReply>> send(std::shared_ptr<RemoteHost> host,
                                                                      remote_relay::SignedRequest request);
// As `send`, for callers that want JSON only; a bytes reply becomes {"data": <standard base64>}.
async::Task<Result<json::Value>> request(std::shared_ptr<RemoteHost> host, remote_relay::SignedRequest request);
// As `request`; when the relay answers that it does not know this device, the device is registered
// again and the request sent once more, whose answer is the one given. Not for requests made
// under the registration lock (detachment), which registering again would wait for.
async::Task<Result<json::Value>> request_rejoining(std::shared_ptr<RemoteHost> host,
                                                   remote_relay::SignedRequest request);

// A request with a JSON body (or none), signed or not.
remote_relay::SignedRequest relay_request(std::string method, std::string path, bool sign,
                                          std::optional<json::Value> body = std::nullopt);

// The signature of `bytes` with the stored device key, standard base64, padded.
Result<std::string> sign(const RemoteHost& host, std::string_view bytes);

// Registers the stored device key with the relay unless it already is: double-checked under the
// registration lock, so concurrent first requests register once. None when registered; a refusal
// keeps the relay's HTTP status.
async::Task<std::optional<remote_relay::RelayFailure>> register_device(std::shared_ptr<RemoteHost> host);
// Under the registration lock: when registered, one signed DELETE of this device's record, after
// which the device key is forgotten whatever the relay answered. Nothing is sent when unregistered.
async::Task<Result<void>> detach(std::shared_ptr<RemoteHost> host);

}  // namespace kovra::runtime::remote_host

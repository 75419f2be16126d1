// Relay authorization of admitted commands.

#include "kovra/runtime/remote_host/command_authorization.hpp"

#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

async::Task<Result<void>> authorize_command(std::shared_ptr<RemoteHost> host, std::string command_id) {
  auto device_id = host->device_id();
  if (!device_id) co_return std::move(device_id).error();
  auto checked = remote_relay::parse_remote_id(json::Value(command_id));
  if (!checked) co_return std::move(checked).error();
  auto asking = request(host, relay_request("POST", "/hosts/" + *device_id + "/commands/" + *checked + "/authorize",
                                            true, json::Value(json::Object{})));
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::move(answered).error();
  co_return Result<void>{};
}

}  // namespace kovra::runtime::remote_host

// Relayed message commands.

#include "kovra/runtime/remote_host/message_commands.hpp"

#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {

// Fails each message command with "remote_command_failed" and leaves `outcome_uncertain`
// untouched, so the caller has to set the flag before the call.
async::Task<Result<json::Value>> execute_message_command(std::shared_ptr<RemoteHost> host, json::Object command,
                                                         bool& outcome_uncertain) {
  (void)host;
  (void)command;
  (void)outcome_uncertain;
  co_return Error::coded("remote_command_failed");
}

}  // namespace kovra::runtime::remote_host

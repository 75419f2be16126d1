#pragma once
// The relay's word on a command this host admitted: nothing a command asks is carried out before
// the relay has authorized it for this device.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// Signed POST /hosts/<device id>/commands/<command id>/authorize with the body {}. Any answer of
// the relay counts; a failed request is the error. An id that is not 36 characters of hex digits
// and hyphens is refused with "remote_identifier_invalid" before anything is sent.
async::Task<Result<void>> authorize_command(std::shared_ptr<RemoteHost> host, std::string command_id);

}  // namespace kovra::runtime::remote_host

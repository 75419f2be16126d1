#pragma once
// Which built-in tools this device lends under a grant: the files tool's operations and the
// command and process tools always, the browser tools only while the person's browser capability
// is on, the desktop tools only while the computer capability is on and the computer can be
// driven here. Configure answers this list, and the tool packages of delegated runs lend from it,
// so a tool the remote side was shown is the tool that runs.

#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::device_tools {

struct Lending {
  bool browser = false;
  bool computer = false;  // the capability is on and the computer is available
};

bool lends_family(tools::ToolFamily family, Lending lending);

// The catalogue's specs for the effective grant that the device lends, in catalogue order.
Result<std::vector<tools::ToolSpec>> lent_specs(const protocol::Permissions& effective, Lending lending);

}  // namespace kovra::runtime::device_tools

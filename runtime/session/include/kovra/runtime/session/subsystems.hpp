#pragma once
// The subsystems between the services record and the session that hosted runs and the method
// table work with, one object each. `runtime.init` makes them beside the services record
// (`program::assemble_subsystems`) and hands this record to the run starts and to the method
// table's handlers; the services record holds none of them, and a layer below the session is
// given the one object it needs, never this record.

#include <memory>

namespace kovra::runtime::mcp {
struct McpService;
}
namespace kovra::runtime::studios {
struct StudioService;
}
namespace kovra::runtime::skills {
struct SkillService;
}
namespace kovra::runtime::device_tools {
struct DeviceToolsState;
}
namespace kovra::runtime::remote_host {
class RemoteHost;
}

namespace kovra::runtime::session {

struct Subsystems {
  // The person's MCP servers: the catalog and the connection service's shared record.
  std::shared_ptr<mcp::McpService> mcp;
  // The Studio service state, made with the MCP service above, which Studio code reaches through
  // it.
  std::shared_ptr<studios::StudioService> studios;
  // The skill service state: staging folder and running git inspections.
  std::shared_ptr<skills::SkillService> skills;
  // The tools this device lends to the person's account: the lent profile, the invocations in
  // flight, the owner and the tool packages of delegated runs.
  std::shared_ptr<device_tools::DeviceToolsState> device_tools;
  // This device as a host of the person's account: the relay link, the host calls waiting for the
  // desktop app, the host session. One per process.
  std::shared_ptr<remote_host::RemoteHost> remote_host;
};

}  // namespace kovra::runtime::session

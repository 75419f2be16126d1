#pragma once
// A Studio core whose connection ends on its own (its sandbox or worker died, its output closed):
// its server leaves the MCP catalog, the page is told with `studio.core.changed`
// {id, running:false, reason:"exited"}, and the death counts toward the core's restart back-off.
// The next call starts it again. A core stopped on purpose (idle, replaced, uninstalled) is not
// in the catalog any more when its end is seen, and nothing of this happens for it.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/tools_mcp/session.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// Drops the install's core from the catalog when its connection has ended, counts the death and
// publishes the event; true when it did. The caller holds the core start lock.
async::Task<bool> forget_ended_core(std::shared_ptr<StudioService> service,
                                    std::shared_ptr<services::RuntimeServices> services, std::string install_id);

// Has the end of the core's session seen to as above, under the core start lock, as soon as it
// comes. Holds only weak handles until then.
void watch_core_exit(const std::shared_ptr<StudioService>& service,
                     const std::shared_ptr<services::RuntimeServices>& services, const std::string& install_id,
                     tools_mcp::Session& session);

}  // namespace kovra::runtime::studios

#pragma once
// Hosting on (`remote.host.enable`), lending this device's tools (`remote.host.tools`), and the
// controller's methods (`remote.control`, `remote.drafts.import`, `remote.host.close`): the
// dispatcher only hands them to the remote and control layers, whose services read the params and
// take the locks themselves. The nine bookkeeping methods' rows name their entries in the remote
// layer directly.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> remote_host_enable(Context context);
async::Task<Result<json::Value>> remote_host_tools(Context context);
async::Task<Result<json::Value>> remote_control(Context context);
async::Task<Result<json::Value>> remote_drafts_import(Context context);
async::Task<Result<json::Value>> remote_host_close(Context context);

}  // namespace kovra::runtime::transport::handlers

// Hosting on, lending this device's tools and the controller's methods, handed to the remote and
// control layers unchanged.

#include "kovra/runtime/transport/remote_methods.hpp"

#include "kovra/runtime/remote_host/device_frames.hpp"
#include "kovra/runtime/remote_host/host_enable.hpp"
#include "kovra/runtime/remote_control/controller_requests.hpp"
#include "kovra/runtime/remote_control/remote_drafts.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> remote_host_enable(Context context) {
  auto enabling = remote_host::enable(context.subsystems->remote_host, std::move(context.params));
  co_return co_await std::move(enabling);
}

async::Task<Result<json::Value>> remote_host_tools(Context context) {
  auto lending = remote_host::handle_tools(context.subsystems->remote_host, std::move(context.params));
  co_return co_await std::move(lending);
}

namespace {

// The shared remote host record; "remote_unavailable" when this runtime has none.
Result<std::shared_ptr<remote_host::RemoteHost>> remote_host_of(const Context& context) {
  if (!context.subsystems || !context.subsystems->remote_host) return Error::coded("remote_unavailable");
  return context.subsystems->remote_host;
}

}  // namespace

async::Task<Result<json::Value>> remote_control(Context context) {
  auto host = remote_host_of(context);
  if (!host) co_return std::move(host).error();
  auto handled = remote_control::handle_control(std::move(*host), std::move(context.params));
  co_return co_await std::move(handled);
}

async::Task<Result<json::Value>> remote_drafts_import(Context context) {
  auto drafts = host_contract::RemoteDraftsImport::from_value(context.params);
  if (!drafts) co_return rpc::params_invalid(drafts.error());
  auto host = remote_host_of(context);
  if (!host) co_return std::move(host).error();
  auto importing = remote_control::import_drafts(std::move(*host), std::move(*drafts));
  co_return co_await std::move(importing);
}

async::Task<Result<json::Value>> remote_host_close(Context context) {
  auto host = remote_host_of(context);
  if (!host) co_return std::move(host).error();
  auto closing = remote_control::close_host(std::move(*host));
  co_return co_await std::move(closing);
}

}  // namespace kovra::runtime::transport::handlers

// The remote link's host methods, as the method table calls them.

#include "kovra/runtime/remote_host/host_methods.hpp"

#include "kovra/runtime/host_contract/host_call.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/host_status.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace {

Result<std::shared_ptr<RemoteHost>> host_of(Host host) {
  if (!host) return Error::coded("remote_unavailable");
  return host;
}

json::Value object_with(std::string_view name, bool value) {
  json::Object reply;
  reply[name] = value;
  return reply;
}

}  // namespace

async::Task<Result<json::Value>> handle_link(Host given, json::Value params) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  auto link = host_contract::RemoteLink::from_value(params);
  if (!link) co_return std::move(link).error();
  if (auto linked = (*host)->link(std::move(*link)); !linked) co_return linked.error();
  co_return object_with("linked", true);
}

async::Task<Result<json::Value>> handle_stop(Host given, json::Value) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  (*host)->stop();
  co_return json::Value(json::Object{});
}

async::Task<Result<json::Value>> handle_resolve(Host given, json::Value params) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  auto answer = host_contract::HostCallResolve::from_value(params);
  if (!answer) co_return std::move(answer).error();
  // The waiter reads the answer as the app sent it, not the decoded record.
  resolve(**host, answer->nonce, std::move(params));
  co_return json::Value(json::Object{});
}

async::Task<Result<json::Value>> handle_status(Host given, json::Value) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  auto reporting = status(std::move(*host));
  co_return co_await std::move(reporting);
}

async::Task<Result<json::Value>> handle_restore(Host given, json::Value) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  auto restoring = restore(std::move(*host));
  if (auto restored = co_await std::move(restoring); !restored) co_return restored.error();
  co_return json::Value(json::Object{});
}

async::Task<Result<json::Value>> handle_disable(Host given, json::Value) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  auto disabling = disable(std::move(*host));
  co_return co_await std::move(disabling);
}

async::Task<Result<json::Value>> handle_detach(Host given, json::Value) {
  auto host = host_of(std::move(given));
  if (!host) co_return std::move(host).error();
  {
    std::lock_guard guard((*host)->host_lock);
    (*host)->state.enabled = false;
  }
  (*host)->stop();
  auto detaching = detach(*host);
  if (auto detached = co_await std::move(detaching); !detached) co_return detached.error();
  co_return object_with("detached", true);
}

}  // namespace kovra::runtime::remote_host

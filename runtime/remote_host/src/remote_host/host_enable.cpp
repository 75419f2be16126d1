// Hosting on. Every step waits for the one before and a failure ends the operation where it is:
// nothing is written before the relay has confirmed that it knows this device, and hosting is
// switched on here only after the relay accepted the capability record. Each store write is one
// transaction, so an interrupted enabling leaves a whole configuration and can simply be repeated.

#include "kovra/runtime/remote_host/host_enable.hpp"

#include <utility>

#include "kovra/remote_relay/signed_request.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"
#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/host_capabilities.hpp"
#include "kovra/runtime/remote_host/host_models.hpp"
#include "kovra/runtime/remote_host/host_status.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::remote_host {
namespace {

constexpr std::string_view kGrantBusy = "remote_grant_busy";

json::Value member_copy(const json::Value& value, std::string_view name) {
  const auto* found = json::member(value, name);
  return found != nullptr ? *found : json::Value(nullptr);
}

// {"enabled": …, "configuration": …} as `remote.configure` takes it.
json::Value configure_params(bool enabled, json::Object configuration) {
  json::Object params;
  params["enabled"] = enabled;
  params["configuration"] = std::move(configuration);
  return params;
}

remote_relay::SignedRequest signed_request(std::string method, std::string path,
                                           std::optional<json::Value> body = std::nullopt) {
  remote_relay::SignedRequest out;
  out.method = std::move(method);
  out.path = std::move(path);
  if (body) out.body = std::move(*body);
  out.sign = true;
  return out;
}

// The device record the relay keeps for this device; nothing has changed anywhere until it is found.
async::Task<Result<json::Value>> relay_device(std::shared_ptr<RemoteHost> host, std::string device_id) {
  auto listing = request(host, signed_request("GET", "/devices"));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed).error();
  co_return find_device(*listed, device_id);
}

// Publishes the record against the device's revision; answers the revision the relay moved to.
async::Task<Result<json::Value>> publish(std::shared_ptr<RemoteHost> host, const std::string& device_id,
                                         const json::Value& device, const json::Object& record) {
  json::Object body;
  body["expected_revision"] = member_copy(device, "revision");
  body["host_enabled"] = true;
  body["capabilities"] = record;
  auto publishing = request(host, signed_request("PATCH", "/devices/" + device_id, json::Value(std::move(body))));
  auto published = co_await std::move(publishing);
  if (!published) co_return std::move(published).error();
  co_return member_copy(*published, "revision");
}

async::Task<Result<json::Value>> enable_host(std::shared_ptr<RemoteHost> host, json::Object grant) {
  auto calls = host_calls_of(host);
  auto asking = calls("bootstrap", json::Value(json::Object{}));
  auto status = co_await std::move(asking);
  if (!status) co_return std::move(status).error();
  if (!active_run_ids(*status).empty()) co_return rpc::service_error(kGrantBusy);

  auto device_id = host->device_id();
  if (!device_id) co_return std::move(device_id).error();
  auto listing = relay_device(host, *device_id);
  auto device = co_await std::move(listing);
  if (!device) co_return std::move(device).error();

  json::Object first;
  first["grant"] = std::move(grant);
  auto storing = host->call_runtime("remote.configure", configure_params(false, std::move(first)));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::move(stored).error();
  const json::Value stored_grant = member_copy(member_copy(*stored, "configuration"), "grant");

  auto gathering = host_capabilities(calls, stored_grant);
  auto record = co_await std::move(gathering);
  if (!record) co_return std::move(record).error();
  auto publishing = publish(host, *device_id, *device, *record);
  auto revision = co_await std::move(publishing);
  if (!revision) co_return std::move(revision).error();
  record->operator[]("grant_revision") = std::move(*revision);
  auto switching = host->call_runtime("remote.configure", configure_params(true, std::move(*record)));
  auto enabled = co_await std::move(switching);
  if (!enabled) co_return std::move(enabled).error();

  host->stop();
  {
    std::lock_guard guard(host->host_lock);
    host->state.enabled = true;
    host->state.stopped = false;
  }
  host->notify_changed(json::Object{});
  host->ensure_session();
  json::Object reply;
  reply["enabled"] = true;
  co_return json::Value(std::move(reply));
}

}  // namespace

json::Array active_run_ids(const json::Value& status) {
  if (!status.is_object()) return {};
  if (const auto* runs = json::member(status, "active_runs"); runs != nullptr && runs->is_array()) {
    return runs->get_array();
  }
  if (const auto* run = json::member(status, "active_run"); run != nullptr && run->is_object()) {
    json::Array out;
    out.emplace_back(*run);
    return out;
  }
  return {};
}

async::Task<Result<json::Value>> enable(std::shared_ptr<RemoteHost> host, json::Value params) {
  // A grant that is no object would be stored unchecked and then refuse every later run check.
  auto asked = host_contract::RemoteEnable::from_value(params);
  if (!asked) co_return rpc::params_invalid(asked.error());
  if (host == nullptr) co_return Error::coded("remote_unavailable");
  auto enabling = enable_host(std::move(host), std::move(asked->grant));
  co_return co_await std::move(enabling);
}

}  // namespace kovra::runtime::remote_host

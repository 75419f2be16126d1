// The one handler of `remote.control`. Identifiers are read in the order the relay path uses them
// and the first bad one ends the request before anything is sent or changed; relay replies pass
// through as the relay sent them, except the three the contract describes, which are checked.

#include "kovra/runtime/remote_control/controller_requests.hpp"

#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"
#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/remote_control/controller_cache.hpp"
#include "kovra/runtime/remote_control/remote_drafts.hpp"
#include "kovra/runtime/remote_host/host_enable.hpp"
#include "kovra/runtime/remote_host/host_status.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "control_actions.hpp"

namespace kovra::runtime::remote_control {
namespace {

using protocol::RemoteControlAction;
using Reply = async::Task<Result<json::Value>>;
using Host = std::shared_ptr<remote_host::RemoteHost>;

// A signed relay request; the relay's reply passes through unchanged.
Reply relay(Host host, std::string method, std::string path, std::optional<json::Value> body = std::nullopt) {
  auto asking = request(std::move(host), remote_host::relay_request(std::move(method), std::move(path), true,
                                                                    std::move(body)));
  co_return co_await std::move(asking);
}

// A cached read whose reply must match `type` of the contract.
Reply checked_read(Host host, std::string path, std::string_view type) {
  auto reading = cached_get(std::move(host), std::move(path));
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::move(reply).error();
  if (auto valid = remote_relay::validate_contract(type, *reply); !valid) co_return valid.error();
  co_return std::move(*reply);
}

Reply devices(Host host) {
  auto reading = cached_get(host, "/devices");
  auto reply = co_await std::move(reading);
  if (!reply) co_return std::move(reply).error();
  auto own_id = host->device_id();
  if (!own_id) co_return std::move(own_id).error();
  if (!reply->is_object()) co_return Error::coded(remote_relay::kProtocolUnsupported);
  reply->as_object()["own_id"] = std::move(*own_id);
  co_return std::move(*reply);
}

std::string boolean_text(bool flag) { return flag ? "true" : "false"; }

Reply overview(Host host, json::Object value) {
  QueryPairs pairs{{"q", text_member(value, "q")},
                   {"archived", boolean_text(flag_member(value, "archived"))},
                   {"active", boolean_text(flag_member(value, "active"))},
                   {"features", "agents.v1"}};
  if (has_member(value, "host_id")) {
    auto host_id = identifier_member(value, "host_id");
    if (!host_id) co_return std::move(host_id).error();
    pairs.emplace_back("host", std::move(*host_id));
  }
  if (auto before = cursor_member(value, "before")) pairs.emplace_back("before", std::move(*before));
  auto reading = checked_read(std::move(host), "/overview?" + query_string(pairs), "RemoteOverview");
  co_return co_await std::move(reading);
}

Reply capabilities(Host host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  auto reading =
      checked_read(std::move(host), "/hosts/" + *host_id + "/capabilities?features=overview.v1", "HostCapabilities");
  co_return co_await std::move(reading);
}

Reply conversations(Host host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  QueryPairs pairs{{"q", text_member(value, "q")}, {"archived", boolean_text(flag_member(value, "archived"))}};
  if (auto before = cursor_member(value, "before")) pairs.emplace_back("before", std::move(*before));
  auto asking = relay(std::move(host), "GET", "/hosts/" + *host_id + "/conversations?" + query_string(pairs));
  co_return co_await std::move(asking);
}

Reply conversation(Host host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  auto id = identifier_member(value, "id");
  if (!id) co_return std::move(id).error();
  std::string path = "/hosts/" + *host_id + "/conversations/" + *id + "?features=overview.v1&features=agents.v1";
  if (auto before = cursor_member(value, "before")) path += "&" + query_string({{"before", std::move(*before)}});
  auto reading = checked_read(std::move(host), std::move(path), "ConversationSnapshot");
  co_return co_await std::move(reading);
}

Reply receipt(Host host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  auto id = identifier_member(value, "id");
  if (!id) co_return std::move(id).error();
  auto asking = relay(std::move(host), "GET", "/hosts/" + *host_id + "/commands/" + *id);
  co_return co_await std::move(asking);
}

Reply command(Host host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  const auto* body = value.if_contains("command");
  auto asking = relay(std::move(host), "POST", "/hosts/" + *host_id + "/commands",
                      body != nullptr ? *body : json::Value(nullptr));
  co_return co_await std::move(asking);
}

Reply revoke(Host host, json::Object value) {
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  auto asking = relay(std::move(host), "DELETE", "/devices/" + *host_id);
  co_return co_await std::move(asking);
}

// `unlink` (DELETE) and `restore` (PUT) of one controller of this device.
Reply controller_of_device(Host host, std::string method, json::Object value) {
  auto own_id = host->device_id();
  if (!own_id) co_return std::move(own_id).error();
  auto id = identifier_member(value, "id");
  if (!id) co_return std::move(id).error();
  auto asking = relay(std::move(host), std::move(method), "/devices/" + *own_id + "/controllers/" + *id);
  co_return co_await std::move(asking);
}

Reply enable_hosting(Host host, json::Object value) {
  const auto* grant = value.if_contains("grant");
  if (grant == nullptr || !grant->is_object()) co_return Error::coded("remote_grant_invalid");
  if (!host->services()) co_return Error::coded("remote_unavailable");
  auto enabling = enable(std::move(host), json::Object{{"grant", *grant}});
  co_return co_await std::move(enabling);
}

Reply immediate(Result<json::Value> reply) { co_return reply; }

Reply act(Host host, RemoteControlAction action, json::Object value) {
  switch (action) {
    case RemoteControlAction::status:
      return status(std::move(host));
    case RemoteControlAction::enable:
      return enable_hosting(std::move(host), std::move(value));
    case RemoteControlAction::disable:
      return disable(std::move(host));
    case RemoteControlAction::devices:
      return devices(std::move(host));
    case RemoteControlAction::overview:
      return overview(std::move(host), std::move(value));
    case RemoteControlAction::overview_watch:
      return immediate(start_overview_watch(host, value));
    case RemoteControlAction::preferences:
      return preferences(std::move(host), std::move(value));
    case RemoteControlAction::revoke:
      return revoke(std::move(host), std::move(value));
    case RemoteControlAction::capabilities:
      return capabilities(std::move(host), std::move(value));
    case RemoteControlAction::conversations:
      return conversations(std::move(host), std::move(value));
    case RemoteControlAction::conversation:
      return conversation(std::move(host), std::move(value));
    case RemoteControlAction::receipt:
      return receipt(std::move(host), std::move(value));
    case RemoteControlAction::command:
      return command(std::move(host), std::move(value));
    case RemoteControlAction::upload:
      return upload_files(std::move(host), std::move(value));
    case RemoteControlAction::watch:
      return immediate(start_host_watch(host, value));
    case RemoteControlAction::unwatch:
      return immediate(stop_watching(host));
    case RemoteControlAction::draft_get:
    case RemoteControlAction::draft_save:
    case RemoteControlAction::draft_move:
      return handle_draft(std::move(host), std::string(action_name(action)), std::move(value));
    case RemoteControlAction::unlink:
      return controller_of_device(std::move(host), "DELETE", std::move(value));
    case RemoteControlAction::restore:
      return controller_of_device(std::move(host), "PUT", std::move(value));
    case RemoteControlAction::resource_get:
      return get_resource(std::move(host), std::move(value));
  }
  return immediate(Error::coded(remote_relay::kProtocolUnsupported));
}

}  // namespace

async::Task<Result<json::Value>> handle_control(std::shared_ptr<remote_host::RemoteHost> host, json::Value params) {
  auto request = decode_params(params);
  if (!request) co_return std::move(request).error();
  if (host->is_closed()) co_return Error::coded("remote_profile_changed");
  auto acting = act(std::move(host), request->action, std::move(request->value));
  co_return co_await std::move(acting);
}

}  // namespace kovra::runtime::remote_control

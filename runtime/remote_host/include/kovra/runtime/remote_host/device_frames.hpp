#pragma once
// This device's lent tools as the relay drives them over the host socket: each `device_tools`
// item run (or reconciled) in-process and answered with a receipt frame, the cancel, approval and
// release tasks, the suspension of the tools when the socket is lost, the local device events
// framed for the relay, the profile's owner and disabled state reported after each ready frame,
// and `remote.host.tools`, which lends the tools and publishes their profile to the relay.
//
// The in-process method is always a fixed name: execute or reconcile is chosen by the item's
// boolean `reconcile_only`, never by a text the relay sent.

#include <cstdint>
#include <memory>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// One item of a `device_tools` frame that arrived on socket `connection`; starts its task and
// returns at once. A cancel of an id in flight only cancels that call, and only when both name the
// same cloud run; a cancel of an id not in flight changes nothing and is reconciled.
void device_tools_item(const std::shared_ptr<RemoteHost>& host, std::uint64_t connection, json::Value item);

// Task starters of the `device_decisions` and `device_release` frames. A release that freed the
// device is followed by a profile sync, so the relay hears that nobody owns it.
void approve_device_tool(const std::shared_ptr<RemoteHost>& host, json::Value decision);
void release_device_tools(const std::shared_ptr<RemoteHost>& host, json::Value owner);

// Suspends the lent tools under `relay_generation`; the next ready frame binds them again.
void suspend_device_tools(const std::shared_ptr<RemoteHost>& host, std::uint64_t relay_generation);

// A local `device.` event, framed for the relay while it announced "device_tools_v1" and the host
// is connected; dropped otherwise.
void device_event_frame(const std::shared_ptr<RemoteHost>& host, std::string_view kind, const json::Value& data);

// The owner of the device sent as a `device_owner` frame, and a profile that is no longer enabled
// published as disabled. Succeeds doing nothing while the relay did not announce
// "device_tools_v1" or the host is not connected.
async::Task<Result<void>> sync_tool_profile(std::shared_ptr<RemoteHost> host);
// Runs `sync_tool_profile` as its own task, its outcome dropped.
void start_profile_sync(const std::shared_ptr<RemoteHost>& host);

// `remote.host.tools`: configures the lent tools, binds them when connected, publishes the
// profile, and takes it back when the relay refused it. {"host_id", ...the profile's members}.
async::Task<Result<json::Value>> set_tools(std::shared_ptr<RemoteHost> host, host_contract::RemoteTools params);
// The method table's entry: the params decoded, then `set_tools`.
async::Task<Result<json::Value>> handle_tools(std::shared_ptr<RemoteHost> host, json::Value params);

}  // namespace kovra::runtime::remote_host

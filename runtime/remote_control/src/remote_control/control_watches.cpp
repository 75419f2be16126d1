// The watch actions. Each changes the generation and takes the old socket's token in one locked
// step, so at most one watch of either kind is live: the task of an older generation sees it
// moved on and ends. Bad identifiers are refused before the state is touched, so a failed
// request leaves the running watch alone.

#include <cstdint>
#include <limits>
#include <optional>

#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/remote_control/overview_watch.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "control_actions.hpp"

namespace kovra::runtime::remote_control {
namespace {

// The next generation; the open socket's token is taken and cancelled. Under the controller lock.
std::uint64_t next_generation(remote_host::ControllerState& state) {
  ++state.watch_generation;
  if (auto token = std::exchange(state.watch_token, std::nullopt)) token->cancel();
  return state.watch_generation;
}

// `after` when it is a JSON integer within the signed 64-bit range, else 0.
std::int64_t after_member(const json::Object& value) {
  const auto* after = value.if_contains("after");
  if (after == nullptr) return 0;
  if (after->is_int64()) return after->get_int64();
  if (after->is_uint64() &&
      after->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(after->get_uint64());
  }
  return 0;
}

// The pair of identifiers given as `selected`, none when absent or null.
Result<std::optional<json::Array>> selection_of(const json::Object& value) {
  const auto* selected = value.if_contains("selected");
  if (selected == nullptr || selected->is_null()) return std::optional<json::Array>();
  if (!selected->is_array()) return Error::coded(remote_relay::kIdentifierInvalid);
  const auto& items = selected->get_array();
  json::Array pair;
  for (std::size_t i = 0; i < 2; ++i) {
    auto id = remote_relay::parse_remote_id(i < items.size() ? items[i] : json::Value(nullptr));
    if (!id) return std::move(id).error();
    pair.emplace_back(std::move(*id));
  }
  return std::optional<json::Array>(std::move(pair));
}

}  // namespace

Result<json::Value> start_host_watch(const std::shared_ptr<remote_host::RemoteHost>& host, const json::Object& value) {
  KOVRA_TRY(auto host_id, identifier_member(value, "host_id"));
  const std::int64_t after = after_member(value);
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(host->controller_lock);
    generation = next_generation(host->controller);
  }
  spawn_host_watch(host, std::move(host_id), after, generation);
  return json::Value(json::Object{{"watching", true}});
}

Result<json::Value> start_overview_watch(const std::shared_ptr<remote_host::RemoteHost>& host,
                                         const json::Object& value) {
  KOVRA_TRY(auto selected, selection_of(value));
  const auto* cursors = value.if_contains("cursors");
  json::Object connection;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(host->controller_lock);
    auto& state = host->controller;
    generation = next_generation(state);
    state.cursors = cursors != nullptr && cursors->is_object() ? cursors->get_object() : json::Object{};
    state.selected = std::move(selected);
    connection = state.connection;
  }
  spawn_overview_watch(host, generation);
  return json::Value(json::Object{{"watching", true}, {"connection", std::move(connection)}});
}

json::Value stop_watching(const std::shared_ptr<remote_host::RemoteHost>& host) {
  {
    std::lock_guard guard(host->controller_lock);
    (void)next_generation(host->controller);
  }
  set_connection_state(host, "disconnected");
  return json::Object{};
}

}  // namespace kovra::runtime::remote_control

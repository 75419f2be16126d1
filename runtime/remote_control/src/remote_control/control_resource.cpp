// `resource.get`: requests for one resource meet on one flight. The first to take the flight's
// lock fetches and fills it; the others wait on that lock and then read the same outcome, so
// however many views ask at once, the relay sees one transfer per resource and form.

#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/remote_control/resource_transfer.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "control_actions.hpp"

namespace kovra::runtime::remote_control {
namespace {

std::shared_ptr<remote_host::ResourceFlight> flight_of(remote_host::RemoteHost& host, const std::string& key) {
  std::lock_guard guard(host.flights.lock);
  auto& slot = host.flights.by_key[key];
  if (!slot) slot = remote_host::ResourceFlight::make();
  return slot;
}

Result<json::Value> outcome_reply(remote_host::ResourceFlight::Outcome outcome) {
  if (auto* value = std::get_if<json::Value>(&outcome)) return std::move(*value);
  return std::get<Error>(std::move(outcome));
}

}  // namespace

async::Task<Result<json::Value>> get_resource(std::shared_ptr<remote_host::RemoteHost> host, json::Object value) {
  ResourceRequest asked;
  auto host_id = identifier_member(value, "host_id");
  if (!host_id) co_return std::move(host_id).error();
  auto conversation_id = identifier_member(value, "conversation_id");
  if (!conversation_id) co_return std::move(conversation_id).error();
  auto resource_id = identifier_member(value, "id");
  if (!resource_id) co_return std::move(resource_id).error();
  asked.host_id = std::move(*host_id);
  asked.conversation_id = std::move(*conversation_id);
  asked.resource_id = std::move(*resource_id);
  asked.preview = flag_member(value, "preview");
  auto base = host->link_base();
  if (!base) co_return std::move(base).error();
  std::string path = resource_path(asked);
  std::string key = resource_key(*base, asked);

  auto flight = flight_of(*host, key);
  auto holding = flight->filling.hold();
  auto guard = co_await std::move(holding);
  if (auto outcome = flight->outcome()) co_return outcome_reply(*outcome);
  auto fetching = fetch_resource(host, std::move(path), std::move(key), asked.conversation_id, asked.resource_id,
                                 asked.preview);
  auto fetched = co_await std::move(fetching);
  // Every request of the flight answers the same plain failure: its params are not shared.
  remote_host::ResourceFlight::Outcome outcome =
      fetched ? remote_host::ResourceFlight::Outcome(std::move(*fetched))
              : remote_host::ResourceFlight::Outcome(
                    Error::coded(Error::Code::read(fetched.error().code), fetched.error().message));
  // The transfer took the flight out of ResourceFlights as it ended, so only requests that hold it
  // already can still read it; with none of them, the one reply is moved rather than copied.
  if (flight.use_count() > 1) flight->fill(outcome);
  co_return outcome_reply(std::move(outcome));
}

}  // namespace kovra::runtime::remote_control

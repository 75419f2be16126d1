// The resource backfill: one pass at a time, each checking after every wait that the session it
// began in is still the ready one, so a reconnect or a stop ends it early.

#include "kovra/runtime/remote_host/resource_backfill.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kovra/base/base64.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_host {
namespace backfill_detail {

// The session a pass began in: its generation and the socket it was ready on.
struct Pass {
  std::uint64_t generation = 0;
  std::uint64_t connection = 0;
};

bool still_ready(const RemoteHost& host, const Pass& pass) {
  std::lock_guard guard(host.host_lock);
  const auto& state = host.state;
  return state.generation == pass.generation && state.ready && !state.stopped && state.socket &&
         state.socket->connection == pass.connection;
}

std::optional<Pass> begin_pass(RemoteHost& host) {
  std::lock_guard guard(host.host_lock);
  auto& state = host.state;
  if (!state.enabled || !state.ready || state.stopped || state.closed || !state.socket) return std::nullopt;
  if (state.backfill.running) return std::nullopt;
  const auto now = host.clock()->now();
  if (state.backfill.next_at && *state.backfill.next_at > now) return std::nullopt;
  state.backfill.next_at = now + kBackfillInterval;
  state.backfill.running = true;
  return Pass{state.generation, state.socket->connection};
}

void end_pass(RemoteHost& host) {
  std::lock_guard guard(host.host_lock);
  host.state.backfill.running = false;
}

// Whether the relay takes resource uploads; asked once a session, an unanswered ask left unknown.
async::Task<bool> relay_takes_resources(std::shared_ptr<RemoteHost> host, Pass pass) {
  ResourcesFeature feature = ResourcesFeature::unknown;
  {
    std::lock_guard guard(host->host_lock);
    feature = host->state.backfill.feature;
  }
  if (feature != ResourcesFeature::unknown) co_return feature == ResourcesFeature::present;
  auto asking = request(host, relay_request("GET", "/devices", true));
  auto devices = co_await std::move(asking);
  if (!devices) co_return false;
  const auto* features = json::member(*devices, "features");
  const bool present = features != nullptr && features->is_array() && has_feature(features->as_array(), "resources.v1");
  if (!still_ready(*host, pass)) co_return false;
  std::lock_guard guard(host->host_lock);
  host->state.backfill.feature = present ? ResourcesFeature::present : ResourcesFeature::absent;
  co_return present;
}

// Queues a snapshot of every conversation with resources, once a session, so the relay learns
// which of them it lacks.
async::Task<bool> seed_outbox(std::shared_ptr<RemoteHost> host, Pass pass, std::string device) {
  {
    std::lock_guard guard(host->host_lock);
    if (host->state.backfill.seeded) co_return true;
  }
  auto seeding = host->call_runtime("resources.backfill", json::Object{{"host_id", std::move(device)}});
  auto seeded = co_await std::move(seeding);
  if (!seeded || !still_ready(*host, pass)) co_return false;
  std::lock_guard guard(host->host_lock);
  host->state.backfill.seeded = true;
  co_return true;
}

// The content of a resource read answer when it matches its manifest.
std::optional<std::string> checked_content(const json::Value& answer) {
  const auto* data = json::member(answer, "data");
  auto bytes = base64::decode_strict(data != nullptr && data->is_string() ? data->get_string() : "");
  if (!bytes) return std::nullopt;
  const json::Value* resource = json::member(answer, "resource");
  const auto* size = resource != nullptr ? json::member(*resource, "size") : nullptr;
  const auto* sha256 = resource != nullptr ? json::member(*resource, "sha256") : nullptr;
  if (json::non_negative(size) != std::optional<std::uint64_t>(bytes->size())) return std::nullopt;
  if (sha256 == nullptr || !sha256->is_string() || sha256->get_string() != sha256_hex(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool known_bad(const RemoteHost& host, const std::pair<std::string, std::string>& key) {
  std::lock_guard guard(host.host_lock);
  return host.state.backfill.failed.contains(key);
}

void remember_bad(RemoteHost& host, std::pair<std::string, std::string> key) {
  {
    std::lock_guard guard(host.host_lock);
    if (!host.state.backfill.failed.insert(key).second) return;
  }
  logging::event(logging::Level::warn, json::Object{{"event", "remote_resource_integrity"},
                                                    {"conversation_id", key.first},
                                                    {"resource_id", key.second}});
}

// One pending resource: read, checked, uploaded. Any failure drops it; a failed check also keeps
// it from later passes.
async::Task<void> upload_item(std::shared_ptr<RemoteHost> host, Pass pass, std::string device, json::Value item) {
  const auto* conversation_value = json::member(item, "conversation_id");
  const auto* id_value = json::member(item, "id");
  if (conversation_value == nullptr || id_value == nullptr) co_return;
  auto conversation = remote_relay::parse_remote_id(*conversation_value);
  auto id = remote_relay::parse_remote_id(*id_value);
  if (!conversation || !id) co_return;
  std::pair<std::string, std::string> key{*conversation, *id};
  if (known_bad(*host, key)) co_return;
  auto reading = host->call_runtime("conversation.resource.get", json::Object{{"conversation_id", *conversation},
                                                                              {"id", *id}});
  auto answer = co_await std::move(reading);
  if (!answer) co_return;
  auto content = checked_content(*answer);
  if (!content) {
    remember_bad(*host, std::move(key));
    co_return;
  }
  if (!still_ready(*host, pass)) co_return;
  auto put = relay_request("PUT", "/hosts/" + device + "/conversations/" + *conversation + "/resources/" + *id +
                                      "/content", true);
  put.body = remote_relay::Bytes{std::move(*content)};
  auto sending = send(host, std::move(put));
  (void)co_await std::move(sending);
}

async::Task<void> run_pass(std::shared_ptr<RemoteHost> host, Pass pass) {
  auto asking = relay_takes_resources(host, pass);
  if (!co_await std::move(asking)) co_return;
  auto device = host->device_id();
  if (!device) co_return;
  auto seeding = seed_outbox(host, pass, *device);
  if (!co_await std::move(seeding)) co_return;
  auto listing = request(host, relay_request("GET", "/resources/pending", true));
  auto pending = co_await std::move(listing);
  if (!pending) co_return;
  const auto* items = json::member(*pending, "items");
  if (items == nullptr || !items->is_array()) co_return;
  for (const auto& item : items->as_array()) {
    if (!still_ready(*host, pass)) co_return;
    auto uploading = upload_item(host, pass, *device, item);
    co_await std::move(uploading);
  }
}

}  // namespace backfill_detail

async::Task<void> backfill_resources(std::shared_ptr<RemoteHost> host) {
  using namespace backfill_detail;
  const auto pass = begin_pass(*host);
  if (!pass) co_return;
  auto running = run_pass(host, *pass);
  co_await std::move(running);
  end_pass(*host);
}

}  // namespace kovra::runtime::remote_host

// One resource transfer. What arrives is checked against the resource's record before anything is
// kept: the record must be the contract's and name the asked resource, a preview must be a JPEG
// under the size bound matching its digest, and the content must have the record's size and
// digest. A relay that cannot be reached, or fails on its side, is answered with the reply an
// earlier transfer kept; a refusal of the resource itself (401, 403, 404) empties the cache. Once
// the link was closed or the cache invalidated during the transfer, neither happens.

#include "kovra/runtime/remote_control/resource_transfer.hpp"

#include <utility>
#include <variant>

#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/runtime/remote_control/controller_cache.hpp"
#include "kovra/runtime/remote_host/relay_requests.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"

namespace kovra::runtime::remote_control {
namespace transfer_detail {

constexpr std::string_view kIntegrity = "remote_resource_integrity";
constexpr std::string_view kProtocol = "remote_protocol_unsupported";
constexpr std::size_t kPreviewBytes = 10485760;

// A held permit, given back however the transfer ends (a dropped task included).
class HeldPermit {
 public:
  explicit HeldPermit(std::shared_ptr<remote_host::TransferPermits> permits) : permits_(std::move(permits)) {}
  HeldPermit(const HeldPermit&) = delete;
  HeldPermit& operator=(const HeldPermit&) = delete;
  ~HeldPermit() { release(); }
  void release() {
    if (auto permits = std::exchange(permits_, nullptr)) permits->release();
  }

 private:
  std::shared_ptr<remote_host::TransferPermits> permits_;
};

// An outcome that is not a reply: a relay failure (which may invalidate or fall back to the
// cache), or one of the transfer's own errors (which never does).
struct Failed {
  remote_relay::RelayFailure failure;
  bool from_relay = false;
};
using Step = std::variant<json::Value, Failed>;

Failed own(Error error) { return Failed{remote_relay::RelayFailure::plain(std::move(error)), false}; }
Failed own(Error::Code code) { return own(Error::coded(code)); }

struct Transfer {
  std::shared_ptr<remote_host::RemoteHost> host;
  std::string path;
  std::string key;
  std::string conversation_id;
  std::string resource_id;
  bool preview = false;
  std::uint64_t epoch = 0;
};

async::Task<remote_relay::RelayResult<remote_relay::RelayReply>> relay(const Transfer& t, std::string method,
                                                                       std::string path, bool raw = false) {
  std::optional<json::Value> body;
  if (method == "POST") body = json::Value(json::Object{});
  auto request = remote_host::relay_request(std::move(method), std::move(path), true, std::move(body));
  request.raw = raw;
  auto sending = send(t.host, std::move(request));
  co_return co_await std::move(sending);
}

json::Value json_of(remote_relay::RelayReply reply) {
  if (auto* value = std::get_if<json::Value>(&reply)) return std::move(*value);
  return json::Value(json::Object{{"data", base64::encode(std::get<remote_relay::Bytes>(reply).data)}});
}

// The content's base64 written straight into the JSON string that carries it: the reply holds the
// content once as bytes and once as text, never a third time.
json::String base64_text(std::string_view bytes) {
  json::String text;
  text.resize(base64::encoded_size(bytes.size()));
  base64::encode_to(bytes, text.data());
  return text;
}

const json::Value* member_of(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.as_object().if_contains(name) : nullptr;
}

bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// Learns once per process whether the relay offers resources.
async::Task<std::optional<Failed>> check_support(const Transfer& t) {
  remote_host::ResourcesSupport support = remote_host::ResourcesSupport::unknown;
  {
    std::lock_guard guard(t.host->controller_lock);
    support = t.host->controller.resources_support;
  }
  if (support == remote_host::ResourcesSupport::unknown) {
    auto asking = relay(t, "GET", "/devices");
    auto devices = co_await std::move(asking);
    if (!devices) co_return Failed{std::move(devices).failure(), true};
    const json::Value listed = json_of(std::move(devices).value());
    bool offered = false;
    if (const auto* features = member_of(listed, "features"); features != nullptr && features->is_array()) {
      for (const auto& feature : features->as_array()) offered = offered || feature == "resources.v1";
    }
    support = offered ? remote_host::ResourcesSupport::supported : remote_host::ResourcesSupport::unsupported;
    std::lock_guard guard(t.host->controller_lock);
    t.host->controller.resources_support = support;
  }
  if (support != remote_host::ResourcesSupport::supported) co_return own(kProtocol);
  co_return std::nullopt;
}

std::optional<Failed> check_record(const Transfer& t, const json::Value& resource) {
  if (auto valid = remote_relay::validate_contract("ConversationResource", resource); !valid) {
    return own(std::move(valid).error());
  }
  if (!is_text(member_of(resource, "id"), t.resource_id) ||
      !is_text(member_of(resource, "conversation_id"), t.conversation_id)) {
    return own(kIntegrity);
  }
  return std::nullopt;
}

async::Task<Step> fetch_preview(const Transfer& t, json::Value resource) {
  auto asking = relay(t, "GET", t.path + "/preview");
  auto reply = co_await std::move(asking);
  if (!reply) co_return Failed{std::move(reply).failure(), true};
  json::Value preview = json_of(std::move(reply).value());
  if (!preview.is_object()) co_return own(kIntegrity);
  const auto* data = member_of(preview, "data");
  // The bytes are only measured and hashed: decoded a piece at a time, they are never held whole.
  std::size_t size = 0;
  Sha256 digest;
  auto decoded = base64::decode_strict_pieces(
      data != nullptr && data->is_string() ? std::string_view(data->get_string()) : "",
      [&](std::string_view piece) {
        size += piece.size();
        digest.update(piece);
      });
  if (!decoded) co_return own(std::move(decoded).error());
  if (size > kPreviewBytes) co_return own(kIntegrity);
  if (!is_text(member_of(preview, "sha256"), digest.finish_hex())) co_return own(kIntegrity);
  if (!is_text(member_of(preview, "mime"), "image/jpeg")) co_return own(kIntegrity);
  preview.as_object()["resource"] = std::move(resource);
  co_return preview;
}

async::Task<Step> fetch_content(const Transfer& t, json::Value resource) {
  auto asking = relay(t, "GET", t.path + "/content", true);
  auto reply = co_await std::move(asking);
  if (!reply) co_return Failed{std::move(reply).failure(), true};
  std::string bytes;
  if (auto* raw = std::get_if<remote_relay::Bytes>(&reply.value())) bytes = std::move(raw->data);
  const auto* size = member_of(resource, "size");
  const bool size_matches = size != nullptr &&
                            ((size->is_int64() && size->get_int64() >= 0 &&
                              static_cast<std::uint64_t>(size->get_int64()) == bytes.size()) ||
                             (size->is_uint64() && size->get_uint64() == bytes.size()));
  if (!size_matches) co_return own(kIntegrity);
  if (!is_text(member_of(resource, "sha256"), sha256_hex(bytes))) co_return own(kIntegrity);
  json::Object result;
  result["resource"] = std::move(resource);
  result["data"] = base64_text(bytes);
  co_return json::Value(std::move(result));
}

// A resource the relay has not staged yet is answered with the reply an earlier transfer kept.
async::Task<Step> kept_while_not_ready(const Transfer& t) {
  auto reading = read_cached_resource(t.host, t.key);
  auto kept = co_await std::move(reading);
  if (!kept) co_return own(std::move(kept).error());
  if (!*kept || !may_store(*t.host, t.epoch)) co_return own("remote_resource_not_ready");
  co_return std::move(**kept);
}

// Steps 3 to 11: support, prepare, status, then the preview or the content, kept when it passed.
async::Task<Step> transfer(const Transfer& t) {
  auto supporting = check_support(t);
  if (auto refused = co_await std::move(supporting)) co_return std::move(*refused);
  auto preparing = relay(t, "POST", t.path + "/prepare");
  if (auto prepared = co_await std::move(preparing); !prepared) co_return Failed{std::move(prepared).failure(), true};
  auto asking = relay(t, "GET", t.path);
  auto status_reply = co_await std::move(asking);
  if (!status_reply) co_return Failed{std::move(status_reply).failure(), true};
  const json::Value reply = json_of(std::move(status_reply).value());
  const auto* record = member_of(reply, "resource");
  json::Value resource = record != nullptr ? *record : json::Value(nullptr);
  if (auto refused = check_record(t, resource)) co_return std::move(*refused);
  const auto* status = member_of(reply, "status");
  if (is_text(status, "failed")) co_return own("remote_resource_transfer_failed");
  if (!is_text(status, "ready")) {
    auto keeping = kept_while_not_ready(t);
    co_return co_await std::move(keeping);
  }
  auto fetching = t.preview ? fetch_preview(t, std::move(resource)) : fetch_content(t, std::move(resource));
  Step fetched = co_await std::move(fetching);
  if (!std::holds_alternative<json::Value>(fetched)) co_return fetched;
  if (!may_store(*t.host, t.epoch)) co_return own("remote_profile_changed");
  auto storing = store_cached(t.host, t.key, "resource", std::get<json::Value>(std::move(fetched)));
  auto stored = co_await std::move(storing);
  if (!stored) co_return own(std::move(stored).error());
  co_return std::move(*stored);
}

bool refuses_resource(const remote_relay::RelayFailure& failure) {
  return failure.status && (*failure.status == 401 || *failure.status == 403 || *failure.status == 404);
}

// Step 12: a relay failure may empty the cache or be answered from it, unless the link was closed
// or the cache invalidated since the transfer began.
async::Task<Result<json::Value>> settle(const Transfer& t, Failed failed) {
  if (!failed.from_relay || !may_store(*t.host, t.epoch)) co_return std::move(failed.failure.error);
  if (refuses_resource(failed.failure)) {
    co_await invalidate_cache(t.host);
    co_return std::move(failed.failure.error);
  }
  if (!allows_cached_answer(failed.failure)) co_return std::move(failed.failure.error);
  auto reading = read_cached_resource(t.host, t.key);
  auto kept = co_await std::move(reading);
  if (!kept) co_return std::move(kept).error();
  if (!*kept) co_return std::move(failed.failure.error);
  co_return std::move(**kept);
}

}  // namespace transfer_detail

std::string resource_path(const ResourceRequest& request) {
  return "/hosts/" + request.host_id + "/conversations/" + request.conversation_id + "/resources/" +
         request.resource_id;
}

std::string resource_key(std::string_view base, const ResourceRequest& request) {
  std::string text(base);
  text += resource_path(request);
  text += request.preview ? ":preview" : ":content";
  return sha256_hex(text);
}

async::Task<Result<json::Value>> fetch_resource(std::shared_ptr<remote_host::RemoteHost> host, std::string path,
                                                std::string key,
                                                std::string conversation_id, std::string resource_id, bool preview) {
  using namespace transfer_detail;
  auto permits = host->transfer_permits;
  co_await permits->acquire();
  HeldPermit held(permits);
  Transfer t{host, std::move(path), std::move(key), std::move(conversation_id), std::move(resource_id), preview,
             cache_epoch(*host)};
  auto transferring = transfer(t);
  Step step = co_await std::move(transferring);
  Result<json::Value> outcome = Error::coded(kIntegrity);
  if (auto* value = std::get_if<json::Value>(&step)) {
    outcome = std::move(*value);
  } else {
    auto settling = settle(t, std::get<Failed>(std::move(step)));
    outcome = co_await std::move(settling);
  }
  held.release();
  {
    std::lock_guard guard(host->flights.lock);
    host->flights.by_key.erase(t.key);
  }
  co_return outcome;
}

}  // namespace kovra::runtime::remote_control

// The model catalogue runs read: unlike the capability record, a catalogue that cannot lead on
// ends quietly with what it has, so a run is never kept from the models already listed.

#include "kovra/runtime/remote_host/host_models.hpp"

#include <optional>
#include <utility>

#include "kovra/runtime/remote_host/host_calls.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::remote_host {
namespace {

// The next page's cursor, or none when the page says the catalogue is done. Only the cursor of the
// page before is compared: one that cycles is read until the page limit.
std::optional<std::string> next_cursor(const json::Value& page, const std::optional<std::string>& held) {
  if (!page.is_object()) return std::nullopt;
  const auto* next = json::member(page, "next_cursor");
  if (next == nullptr || !next->is_string()) return std::nullopt;
  const auto* more = json::member(page, "has_more");
  if (more == nullptr || !more->is_bool() || !more->as_bool()) return std::nullopt;
  std::string text(next->get_string());
  if (text.empty() || (held && *held == text)) return std::nullopt;
  return text;
}

}  // namespace

async::Task<Result<json::Array>> host_models(HostCall call, std::string provider) {
  json::Array items;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kModelPageLimit; ++page) {
    auto asking = ask_model_page(call, provider, cursor);
    auto reply = co_await std::move(asking);
    if (!reply) co_return std::move(reply).error();
    for (auto& model : reply->models) items.emplace_back(std::move(model));
    cursor = next_cursor(reply->page, cursor);
    if (!cursor) break;
  }
  co_return items;
}

HostCall host_calls_of(std::shared_ptr<RemoteHost> host) {
  return [host = std::move(host)](std::string method, json::Value params) {
    return host_call(host, std::move(method), std::move(params));
  };
}

namespace {

async::Task<Result<json::Array>> live_catalogue(std::weak_ptr<RemoteHost> weak, std::string provider) {
  auto host = weak.lock();
  if (host == nullptr) co_return Error::coded("remote_unavailable");
  auto listing = host_models(host_calls_of(std::move(host)), std::move(provider));
  co_return co_await std::move(listing);
}

}  // namespace

std::function<async::Task<Result<json::Array>>(std::string provider)> provider_catalogue(
    std::weak_ptr<RemoteHost> host) {
  return [host = std::move(host)](std::string provider) {
    return live_catalogue(host, std::move(provider));
  };
}

}  // namespace kovra::runtime::remote_host

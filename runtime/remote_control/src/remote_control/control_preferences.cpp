// `preferences`: the controller's last host, one row per relay account (its key names the link's
// base), replaced whole when given and read back in the same job. The text is parsed after the job
// committed, so a stored row that is no JSON fails the reply but never takes back the write.

#include "kovra/remote_relay/signed_request.hpp"
#include "kovra/runtime/remote_control/control_params.hpp"
#include "kovra/runtime/store/remote_drafts.hpp"
#include "control_actions.hpp"
#include "state_jobs.hpp"

namespace kovra::runtime::remote_control {
namespace {

// The `last_host` to store: "local", or a host identifier; none when the request gives none.
Result<std::optional<std::string>> last_host_of(const json::Object& value) {
  const auto* last_host = value.if_contains("last_host");
  if (last_host == nullptr || last_host->is_null()) return std::optional<std::string>();
  if (is_local_host(*last_host)) return std::optional<std::string>("local");
  KOVRA_TRY(auto id, identifier_member(value, "last_host"));
  return std::optional<std::string>(std::move(id));
}

}  // namespace

async::Task<Result<json::Value>> preferences(std::shared_ptr<remote_host::RemoteHost> host, json::Object value) {
  auto base = host->link_base();
  if (!base) co_return std::move(base).error();
  auto last_host = last_host_of(value);
  if (!last_host) co_return std::move(last_host).error();
  std::string key = "preferences:" + remote_relay::sha256_hex(*base);
  std::optional<std::string> written;
  if (*last_host) written = json::to_string(json::Object{{"last_host", **last_host}});
  auto work = [key = std::move(key), written = std::move(written)](
                  store::Store::Locked& held) -> Result<std::optional<std::string>> {
    auto& db = held.connection();
    if (written) KOVRA_TRY_VOID(store::remote::store_draft(db, store::remote::kRemoteScope, key, *written));
    return store::remote::load_draft(db, store::remote::kRemoteScope, key);
  };
  auto storing = state_job<std::optional<std::string>>(host, store::JobKind::transaction, std::move(work));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::move(stored).error();
  if (!*stored) co_return preferences_or_default(std::nullopt);
  auto parsed = json::parse(**stored);
  if (!parsed) co_return std::move(parsed).error();
  co_return preferences_or_default(std::move(*parsed));
}

}  // namespace kovra::runtime::remote_control

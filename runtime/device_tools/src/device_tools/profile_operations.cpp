// The profile operations.

#include "kovra/runtime/device_tools/profile_operations.hpp"

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/device_tools/computer_readiness.hpp"
#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/device_tools/device_records.hpp"
#include "kovra/runtime/device_tools/lent_tools.hpp"
#include "kovra/runtime/device_tools/load_profile.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/store/device_profile_rows.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::device_tools {
namespace {

constexpr std::string_view kBusy = "device_busy";
constexpr std::string_view kFingerprintScheme = "jcs-sha256-v1";

template <class F>
auto job(const OperationContext& context, store::JobKind kind, F work) {
  return store::JobRunner::run(services::store_jobs(*context.services), kind, std::move(work));
}

// Gives the configure permit back however the operation ends.
class ConfigurePermit {
 public:
  explicit ConfigurePermit(std::shared_ptr<DeviceToolsState> state)
      : state_(std::move(state)), held_(!state_->configuring.exchange(true)) {}
  ConfigurePermit(const ConfigurePermit&) = delete;
  ConfigurePermit& operator=(const ConfigurePermit&) = delete;
  ~ConfigurePermit() {
    if (held_) state_->configuring.store(false);
  }
  bool held() const { return held_; }

 private:
  std::shared_ptr<DeviceToolsState> state_;
  bool held_;
};

struct Configured {
  std::uint32_t revision = 0;
  bool host_valid = false;
  store::Capabilities capabilities;
};

// The revision step and the profile row in one transaction: a crash leaves the counter with its
// profile or neither. A host that is no UUID still spends its revision, so the remote side never
// sees one number for two grants.
Result<Configured> write_configuration(store::Store::Locked& store, DeviceToolsState& state, std::string host,
                                       protocol::Permissions grant) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  Configured out;
  out.capabilities = store.state().capabilities;
  KOVRA_TRY(out.revision, store::device_profile::advance_revision(db));
  KOVRA_TRY(const auto account, store::device_profile::remote_account(db));
  if (!account) return Error::coded(kIdentityChanged);
  out.host_valid = uuid::reads_as_uuid(host);
  if (out.host_valid) {
    grant.revision = out.revision;
    DeviceToolsProfile profile{*account, std::move(host), 0, std::move(grant)};
    KOVRA_TRY_VOID(store::device_profile::store_profile(db, profile_text(profile)));
    KOVRA_TRY_VOID(tx.commit());
    std::lock_guard guard(state.profile_lock);
    state.profile = std::move(profile);
    return out;
  }
  KOVRA_TRY_VOID(tx.commit());
  return out;
}

Result<json::Value> tool_list(const protocol::Permissions& effective, Lending lending) {
  KOVRA_TRY(const auto specs, lent_specs(effective, lending));
  json::Array tools;
  for (const auto& spec : specs) tools.push_back(spec.definition().to_value());
  return json::Value(std::move(tools));
}

// {name: value}, built outside the coroutine's return statement: g++ 12 mishandles braced lists
// there.
json::Value flag_answer(std::string_view name, bool value) {
  json::Object answer;
  answer[name] = value;
  return json::Value(std::move(answer));
}

async::Task<tools_common::permissions::Host> probe_host(const OperationContext& context) {
  if (!context.state->host_probe) co_return tools_common::permissions::Host{};
  auto probing = async::run_blocking(context.services->blocking, context.state->host_probe);
  co_return co_await std::move(probing);
}

}  // namespace

async::Task<Result<json::Value>> status(OperationContext context, json::Value) {
  auto state = context.state;
  auto read = [state](store::Store::Locked& store) -> Result<json::Object> {
    bool enabled = false;
    {
      std::lock_guard guard(state->profile_lock);
      enabled = state->profile.has_value();
    }
    KOVRA_TRY(const auto revision, store::device_profile::revision(store.connection()));
    json::Object answer;
    answer["owner"] = nullptr;
    answer["enabled"] = enabled;
    answer["grant_revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    return answer;
  };
  auto reading = job(context, store::JobKind::read, std::move(read));
  auto answer = co_await std::move(reading);
  if (!answer) co_return answer.error();
  {
    std::lock_guard guard(state->owner_lock);
    if (state->owner) (*answer)["owner"] = *state->owner;
  }
  co_return json::Value(std::move(*answer));
}

async::Task<Result<json::Value>> configure(OperationContext context, json::Value params) {
  ConfigurePermit permit(context.state);
  if (!permit.held()) co_return Error::coded(kBusy);
  if (!services::lock_service(context.services->run_control) || is_busy(*context.state)) {
    co_return Error::coded(kBusy);
  }
  auto asked = host_contract::DeviceConfigure::from_value(params);
  if (!asked) co_return asked.error();
  auto reset = reset_binding(context);
  if (auto done = co_await std::move(reset); !done) co_return done.error();

  auto grant = run_host::read_permissions(json::Value(std::move(asked->permissions)));
  if (!grant) co_return grant.error();
  if (auto valid = grant->validate(); !valid) co_return valid.error();
  auto probing = probe_host(context);
  const auto host = co_await std::move(probing);
  auto effective = grant->effective(host);

  auto write = [state = context.state, id = std::move(asked->host_id), effective](store::Store::Locked& store) {
    return write_configuration(store, *state, id, effective);
  };
  auto writing = job(context, store::JobKind::plain, std::move(write));
  auto configured = co_await std::move(writing);
  if (!configured) co_return configured.error();
  if (!configured->host_valid) co_return Error::coded(kProfileInvalid);
  effective.revision = configured->revision;

  // The computer is asked only while its capability is on.
  const Lending lending{configured->capabilities.browser, configured->capabilities.computer && native_available()};
  auto tools = tool_list(effective, lending);
  if (!tools) co_return tools.error();
  json::Object answer;
  answer["enabled"] = true;
  answer["grant_revision"] = configured->revision;
  answer["tools"] = std::move(*tools);
  answer["context"] = effective.model_context(host);
  answer["fingerprint_scheme"] = kFingerprintScheme;
  co_return json::Value(std::move(answer));
}

async::Task<Result<json::Value>> revoke(OperationContext context, json::Value) {
  auto forget = [](store::Store::Locked& store) { return store::device_profile::delete_profile(store.connection()); };
  auto forgetting = job(context, store::JobKind::transaction, std::move(forget));
  if (auto done = co_await std::move(forgetting); !done) co_return done.error();
  auto reset = reset_binding(context);
  if (auto done = co_await std::move(reset); !done) co_return done.error();
  co_return flag_answer("revoked", true);
}

async::Task<Result<json::Value>> bind(OperationContext context, json::Value params) {
  auto asked = host_contract::Generation::from_value(params);
  if (!asked) co_return asked.error();
  bool changed = false;
  {
    std::lock_guard guard(context.state->profile_lock);
    auto& profile = context.state->profile;
    if (profile) {
      changed = profile->generation != 0 && profile->generation != asked->generation;
      profile->generation = asked->generation;
    }
  }
  if (changed) {
    auto ending = end_sessions(context);
    if (auto done = co_await std::move(ending); !done) co_return done.error();
  }
  co_return flag_answer("bound", true);
}

async::Task<Result<json::Value>> suspend(OperationContext context, json::Value params) {
  auto asked = host_contract::Generation::from_value(params);
  if (!asked) co_return asked.error();
  bool suspended = false;
  {
    std::lock_guard guard(context.state->profile_lock);
    auto& profile = context.state->profile;
    if (profile && profile->generation == asked->generation) {
      profile->generation = 0;
      suspended = true;
    }
  }
  if (suspended) {
    auto ending = end_sessions(context);
    if (auto done = co_await std::move(ending); !done) co_return done.error();
  }
  co_return flag_answer("suspended", suspended);
}

}  // namespace kovra::runtime::device_tools

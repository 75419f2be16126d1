// Reading and saving the capabilities record.

#include "kovra/runtime/services/capabilities.hpp"

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/provider_params_codecs.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/store/connection_state.hpp"

namespace kovra::runtime::services {
namespace {

bool widens(const store::Capabilities& from, const store::Capabilities& to) {
  return (!from.browser && to.browser) || (!from.computer && to.computer) || (!from.web_search && to.web_search);
}

Result<void> write(store::Store::Locked& store, const store::Capabilities& wanted, bool devices_changed) {
  KOVRA_TRY(auto transaction, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY_VOID(store::save_capabilities(store.connection(), json::to_string(capabilities_value(wanted)),
                                          devices_changed));
  KOVRA_TRY_VOID(transaction.commit());
  auto& state = store.state();
  if (state.capabilities.browser != wanted.browser) ++state.browser_changes;
  if (state.capabilities.computer != wanted.computer) ++state.computer_changes;
  state.capabilities = wanted;
  return {};
}

}  // namespace

Result<store::Capabilities> read_capabilities(const json::Value& params) {
  // Read strictly, as the protocol's record; the stored one has a codec of its own, which passes
  // unknown members over.
  KOVRA_TRY(auto read, json::read_value<protocol::Capabilities>(params));
  return store::Capabilities{read.browser, read.computer, read.web_search};
}

json::Object capabilities_value(const store::Capabilities& capabilities) {
  return json::Object{{"browser", capabilities.browser},
                      {"computer", capabilities.computer},
                      {"web_search", capabilities.web_search}};
}

Result<CapabilityChange> save_capabilities(store::Store::Locked& store, RuntimeServices& services,
                                           const store::Capabilities& wanted) {
  const CapabilityChange change{store.state().capabilities, wanted};
  if (widens(change.before, wanted) && !lock_service(services.run_control)) {
    return Error::coded("capabilities", kWidenWhileRunning);
  }
  if (change.before == wanted) return change;
  KOVRA_TRY_VOID(write(store, wanted, change.devices_changed()));
  // Switched with the flags, under the store's lock, so two saves leave the listener as the later
  // one left the flags; the teardown's close of the session comes after it.
  if (services.browser) browser::take_browser_links(*services.browser, wanted.browser);
  return change;
}

}  // namespace kovra::runtime::services

#pragma once
// What the person lets the agent use: the browser, the computer and web search. Saving refuses to
// widen them while a run is active and forgets the lent device-tool profile when a device family
// changes.

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services {

inline constexpr std::string_view kWidenWhileRunning = "Có thể bật thêm khả năng khi tác vụ hiện tại kết thúc.";

// Reads the record (`web_search` true when absent; nothing else but the three flags).
Result<store::Capabilities> read_capabilities(const json::Value& params);
json::Object capabilities_value(const store::Capabilities& capabilities);

// The flags a save found and the ones it left in force.
struct CapabilityChange {
  store::Capabilities before;
  store::Capabilities after;
  bool devices_changed() const { return before.browser != after.browser || before.computer != after.computer; }
};

// Saves `wanted` inside a job. The registry is looked at from within the job, before the write
// commits.
Result<CapabilityChange> save_capabilities(store::Store::Locked& store, RuntimeServices& services,
                                           const store::Capabilities& wanted);

}  // namespace kovra::runtime::services

#pragma once
// The device description a recovering run's model is shown: whether the browser and the computer
// can be used right now, what the computer still lacks, and whether asking the person for consent
// can help. A pure function of what the run host gathers just before; nothing is kept.

#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/tools_browser/readiness.hpp"

namespace kovra::runtime::run_host::device_context {

// A browser back end's readiness, as its readiness cache records it.
using Readiness = tools_browser::Readiness;

// `status` is the computer session's status value; members that are missing or not booleans read
// as not connected, not supported and control permitted.
json::Object computer_context(const Readiness& browser, const json::Value& status, const protocol::Permissions& grant,
                              const store::Capabilities& switches, bool supports_vision);

}  // namespace kovra::runtime::run_host::device_context

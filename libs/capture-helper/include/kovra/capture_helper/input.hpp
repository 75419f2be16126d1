#pragma once
// Synthetic input in two steps: a preflight (I) checks the input against what the runtime last
// observed and keeps what it saw; the dispatch (D) posts only the byte-for-byte same input, and
// only when nothing that matters changed since. A pointer input is tied to the frame it was
// planned on, and its dispatch reports whether the pixels under its points are still the same.

#include "kovra/base/json.hpp"
#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

// The result object of one I (`dispatch` false) or D; refusals are result objects too.
json::Object handle_input(platform::Platform& p, const Flags& flags, CaptureSession& session,
                          const capture_wire::Request& request, bool dispatch);

// {"error", "executed": false, "outcome": "rejected", "status": "rejected"}, with "code" for a
// refusal that has one.
json::Object rejection_result(const Error& failure);

}  // namespace kovra::capture_helper

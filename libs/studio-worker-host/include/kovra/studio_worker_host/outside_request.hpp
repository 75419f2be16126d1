#pragma once
// The host function `request`: one JSON-RPC request from the worker to the runtime over the
// worker's own output, answered on its input. Lines that are not the reply are set aside, in
// order, for the request loop; the action's deadline is paused while the runtime works.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/studio_worker_host/action_clock.hpp"
#include "kovra/studio_worker_host/lines.hpp"

namespace kovra::studio_worker_host {

struct OutsideChannel {
  InputChannel* input = nullptr;
  LineSink* output = nullptr;
  // Paused while waiting; may be null (no deadline to pause).
  ActionClock* clock = nullptr;
  // True only while a tools/call action runs; requests are refused otherwise.
  bool action_running = false;
};

// Arguments as the core passed them (JSON texts; one that does not parse counts as null): the
// method name and the params value. The answer is the reply's `result` as compact JSON, or the
// empty text when it is null or absent. Failures carry the reply's error message, or a
// "code: sentence" text of the worker's own ("studio_host_unavailable: Desktop đã đóng kết nối.").
Result<std::string> request_call(OutsideChannel& channel, std::string_view method, std::string_view params);

}  // namespace kovra::studio_worker_host

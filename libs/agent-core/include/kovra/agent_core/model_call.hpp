#pragma once
// One model request of a run (a turn's request or a compaction summary request), wrapped in the
// journal: a journaled model stream under a fresh id, the provider operation of a turn request, the
// streamed events journaled strictly in order by a task of their own under a bound on the bytes not
// yet journaled, cancellation, and `model.completed` with usage, latency and truncation.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/queue.hpp"

namespace kovra::agent_core::engine {

// The bytes of serialized events that may wait for the journal at once (32 MiB).
inline constexpr std::uint64_t kModelEventBackpressureBytes = 33554432;

inline constexpr std::string_view kBackpressureExceeded = "Model event stream exceeded backpressure limit";
inline constexpr std::string_view kStreamClosed = "Model event stream closed";

// A completed call: the stream it filled and the model's response.
struct ModelCall {
  std::string stream_id;
  ports::ModelResponse response;
};

// A new random (version 4) UUID in its 36-character lowercase text form.
std::string new_uuid();

// The weight of an event: the length of its compact JSON text, at least 1.
std::uint64_t event_weight(const ports::ModelEvent& event);

// The sink handed to the model port and the journaler's end of its channel.
struct EventChannel {
  async::Queue<std::pair<ports::ModelEvent, std::uint64_t>> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// A sink over the channel. The channel ends (the queue is closed) once every copy of the sink is
// gone.
ports::ModelEventSink make_sink(const EventChannel& channel);

// Performs one model request of `run` (a summary request when `summary` is true). `clock` is the
// monotonic time the call's latency is measured on.
async::Task<Result<ModelCall>> call_model(Agent agent, ports::RunRecord run, async::CancellationToken cancellation,
                                          ports::ModelRequest request, bool summary,
                                          std::shared_ptr<const async::Clock> clock);

}  // namespace kovra::agent_core::engine

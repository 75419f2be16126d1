#pragma once
// The event sink that shows what a streaming model call is doing: before each event reaches the
// engine it records the run's activity (answering, searching the web, back to thinking). The sink
// cannot suspend, so it waits for the activity's job: its row and event exist before the model
// event reaches the engine.

#include <memory>
#include <string>

#include "kovra/agent_core/ports_model.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::model_port {

// Wraps `inner` for one call. A failure to record an activity is the sink's failure for that
// event, which then does not reach `inner`.
agent_core::ports::ModelEventSink activity_sink(std::shared_ptr<store::Jobs> jobs, std::string conversation_id,
                                                std::string run_id, agent_core::ports::ModelEventSink inner);

}  // namespace kovra::runtime::model_port

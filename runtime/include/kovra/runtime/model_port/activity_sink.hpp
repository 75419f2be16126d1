#pragma once
// The event sink that shows what a streaming model call is doing: before each event reaches the
// engine it records the run's activity (answering, searching the web, back to thinking).

#include <memory>
#include <string>

#include "kovra/agent_core/ports_model.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::model_port {

// Wraps `inner` for one call. A failure to record an activity is the sink's failure for that
// event, which then does not reach `inner`.
agent_core::ports::ModelEventSink activity_sink(std::shared_ptr<store::Store> store, std::string conversation_id,
                                                std::string run_id, agent_core::ports::ModelEventSink inner);

}  // namespace kovra::runtime::model_port

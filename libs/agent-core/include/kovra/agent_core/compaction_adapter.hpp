#pragma once
// How compaction reaches the run: the latest checkpoint's retention, the base of a new
// checkpoint, one summary request of the model, saving a checkpoint and journaling an event. The
// engine implements it for a run's session; tests script it.

#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/checkpoint.hpp"
#include "kovra/agent_types/context.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::compaction {

// The model's answer to a summary request.
struct SummaryReply {
  agent_types::context::Message message;
  bool truncated = false;
  json::Value usage;  // the provider's usage as it reported it
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual async::Task<Result<std::optional<CheckpointRetention>>> retention() = 0;
  virtual async::Task<Result<CheckpointBase>> base() = 0;
  // A failure is a model failure, a summary failure or another error.
  virtual async::Task<Result<SummaryReply>> summarize(std::string instructions,
                                                      std::vector<agent_types::context::Message> messages) = 0;
  virtual async::Task<Result<void>> save(Checkpoint checkpoint) = 0;
  virtual async::Task<Result<void>> event(std::string kind, json::Object payload) = 0;
};

}  // namespace kovra::agent_core::compaction

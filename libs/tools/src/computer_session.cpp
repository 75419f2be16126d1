// The computer session's defaults for sessions that cannot tell more about a batch.

#include "kovra/tools/computer_session.hpp"

#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_batch.hpp"
#include "kovra/tools_common/surface_runner.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::tools {

namespace surface = tools_common::surface;
using agent_core::ports::Task;

// Refuses journaled batches with executor_unavailable, while labels and needs still answer from
// the arguments alone, parsing the batch without asking a live surface about its targets.
Task<Result<json::Value>> ComputerSession::act_with(std::string, json::Value, async::CancellationToken, std::string,
                                                    StepHooks) {
  co_return Error::coded("executor_unavailable", "This computer session cannot run journaled batches.");
}

Task<Result<std::vector<std::string>>> ComputerSession::labels(json::Value arguments) {
  auto batch = surface::parse_batch_for(arguments, false);
  if (!batch) co_return std::move(batch).error();
  std::vector<std::string> out;
  // The lookup answers nullopt whatever it is asked, so a label rests on the step alone. Three
  // steps give three labels, in step order.
  for (const auto& step : batch->steps) out.push_back(surface::label_with(step, [](std::string_view) {
    return std::optional<std::string>();
  }));
  co_return out;
}

Task<Result<std::vector<surface::Need>>> ComputerSession::needs(json::Value arguments) {
  auto batch = surface::parse_batch_for(arguments, false);
  if (!batch) co_return std::move(batch).error();
  // One empty target per step keeps this vector as long as the batch, so needs_of finds an entry
  // for a step even though nothing is known about it.
  std::vector<std::optional<surface::LabelledTarget>> unknown(batch->steps.size());
  co_return surface::needs_of(*batch, unknown);
}

}  // namespace kovra::tools

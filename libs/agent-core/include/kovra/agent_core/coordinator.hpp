#pragma once
// The turn coordinator: the loop that turns one run into model turns. It holds the loop's decisions
// (the order of the checks on an answer, the limits on repeated empty or truncated answers, the
// single retry after a context overflow, what ends a run) and reaches the outside world only
// through a Runtime.

#include <cstdint>
#include <string>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::coordinator {

enum class TurnPlan : std::uint8_t {
  Ready = 0,   // call the model
  Replan = 1,  // prepare again before calling the model
  Done = 2,    // end the run successfully without calling the model
};

// The model's answer of one turn.
struct TurnAnswer {
  agent_types::context::Message message;
  bool truncated = false;  // the model stopped at its output length limit
};

// One step of a turn each; the coordinator awaits one at a time and never retries one.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // The request for the next model call is ready when this answers Ready.
  virtual async::Task<Result<TurnPlan>> prepare_turn(bool force_compaction) = 0;
  // One model call; a failure of the model is a model failure (failure::ModelFailure).
  virtual async::Task<Result<TurnAnswer>> respond(std::uint32_t completed_turns) = 0;
  // Called before the retry after a context overflow.
  virtual async::Task<Result<void>> context_overflow() = 0;
  // Journals the assistant message; its tool calls become the pending invocations.
  virtual async::Task<Result<void>> record_response(TurnAnswer answer) = 0;
  // Reports a failed model call.
  virtual async::Task<Result<void>> failed(Error failure) = 0;
  // Tells the model that its previous output was cut.
  virtual async::Task<Result<void>> output_truncated() = 0;
  // Tells the model that its previous answer was empty.
  virtual async::Task<Result<void>> empty_response() = 0;
  // Reports a recovery step under its code.
  virtual async::Task<Result<void>> recovery_notice(std::string code) = 0;
  // Reports the end of a turn.
  virtual async::Task<Result<void>> finalize_turn(std::uint32_t completed_turns) = 0;
  // True when the run is finished; false when new input arrived and the loop goes on.
  virtual async::Task<Result<bool>> finish_run() = 0;
  // Runs the pending invocations and records their results.
  virtual async::Task<Result<void>> dispatch() = 0;
  // True when invocations left over from before are pending; called once, before the first turn.
  virtual async::Task<Result<bool>> resume_pending() = 0;
  // Whether the run may end with an answer that has no content (the run input's flag).
  virtual bool may_end_silently() const = 0;
};

// The recovery codes passed to Runtime::recovery_notice.
inline constexpr std::string_view kContextOverflow = "context_overflow";
inline constexpr std::string_view kResponseOutputIncomplete = "response_output_incomplete";
inline constexpr std::string_view kResponseEmpty = "response_empty";

// Failures of the loop itself.
inline constexpr std::string_view kCancelled = "__cancelled";
inline constexpr std::string_view kNonAssistantResponse = "Model returned a non-assistant response";
inline constexpr std::string_view kToolCallIdentity = "Duplicate or missing tool-call identity";
Error cancelled();

// Runs the turns until the run finishes (success) or fails (the failure that ended it).
async::Task<Result<void>> run(Runtime& runtime, async::CancellationToken cancellation);

}  // namespace kovra::agent_core::coordinator

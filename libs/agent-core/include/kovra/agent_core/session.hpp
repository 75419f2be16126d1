#pragma once
// One run's turns: the per-run state behind the turn coordinator and the batch runner. Each
// operation of the coordinator is one step of a turn (prepare the request, call the model, record
// the answer and its calls, nudge after an empty or truncated answer, report, finish); everything
// outside goes through the agent's ports.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/resources.hpp"
#include "kovra/agent_core/tool_batch.hpp"
#include "kovra/agent_core/turn_request.hpp"

namespace kovra::agent_core::engine {

// Where the turns leave the claim on the run's tool domains once the journal completed the run;
// the run takes it for its end-of-run cleanup.
struct EndClaimSlot {
  std::mutex mutex;
  std::optional<resources::Held> claim;

  // Puts a claim in (one already there is released).
  void put(resources::Held held);
  std::optional<resources::Held> take();
};

// The two texts the model gets after a bad answer, as a user message.
inline constexpr std::string_view kTruncatedNudge =
    "Runtime: previous output was truncated at the output length limit; no tools from that response were "
    "dispatched. Continue from the recorded text; do not replay actions. If a tool argument was long (such as "
    "file content), make each call smaller: write one long file per response, and write a long file in parts "
    "(create it with the first part, then add the rest with edit).";
inline constexpr std::string_view kEmptyNudge =
    "Runtime: the completed response contained no answer or executable calls. Continue the current request "
    "from recorded evidence. Do not replay completed or uncertain actions.";

inline constexpr std::string_view kRunNotActive = "Run is not active";
inline constexpr std::string_view kMissingRequest = "Missing request";
inline constexpr std::string_view kMissingResponseIdentity = "Missing response identity";
inline constexpr std::uint64_t kInitialResultLimit = 12000;

// The definition a call gets when its tool is neither the agent's nor one the request offered.
ToolDefinition placeholder_definition(std::string name);

// Lowercase hex SHA-256 of [conversation, run, {revision, principal}, definition, arguments].
std::string invocation_fingerprint(const ports::RunRecord& run, const Grant& grant, const ToolDefinition& tool,
                                   const json::Value& arguments);

// [policy revision, grant revision, provider, model, web search options, image generation options]
// as compact JSON: the environment whose hosted-tool grants were checked.
std::string request_key(std::uint64_t policy_revision, const Grant& grant, const Settings& settings);

class SessionRuntime final : public coordinator::Runtime, public tool_batch::Runtime {
 public:
  SessionRuntime(Agent agent, DispatchServices services, ports::RunRecord run, RunControl control,
                 std::shared_ptr<EndClaimSlot> end_claim);

  async::Task<Result<coordinator::TurnPlan>> prepare_turn(bool force_compaction) override;
  async::Task<Result<coordinator::TurnAnswer>> respond(std::uint32_t completed_turns) override;
  async::Task<Result<void>> context_overflow() override;
  async::Task<Result<void>> record_response(coordinator::TurnAnswer answer) override;
  async::Task<Result<void>> failed(Error failure) override;
  async::Task<Result<void>> output_truncated() override;
  async::Task<Result<void>> empty_response() override;
  async::Task<Result<void>> recovery_notice(std::string code) override;
  async::Task<Result<void>> finalize_turn(std::uint32_t completed_turns) override;
  async::Task<Result<bool>> finish_run() override;
  async::Task<Result<void>> dispatch() override;
  async::Task<Result<bool>> resume_pending() override;
  bool may_end_silently() const override { return run_.input.may_end_silently; }

  async::Task<Result<bool>> before_batch() override;
  async::Task<Result<std::vector<Result<tool_batch::Entry>>>> execute_batch(
      std::vector<agent_types::Invocation> batch) override;
  async::Task<Result<bool>> record_result(tool_batch::Entry entry, agent_types::Invocation invocation) override;
  tool_batch::Entry skipped(const agent_types::Invocation& invocation) override;

  // What the run's opening read besides the run: the first resume and the first turn's look take
  // it instead of asking the journal.
  void opened(std::vector<ports::UnresolvedInvocation> unresolved, std::optional<ports::PendingInputs> pending) {
    opened_unresolved_ = std::move(unresolved);
    first_look_ = std::move(pending);
  }

  // What the run's last turn left for the conversation's next run, taken out of the session.
  planner::ProjectionCacheSlot take_projection() { return std::exchange(memory_.cache, std::nullopt); }

  // The id of a model stream whose answer was never journaled, taken out of the session.
  std::optional<std::string> take_response_id() { return std::exchange(response_id_, std::nullopt); }

 private:
  async::Task<Result<void>> check_hosted_tools();
  async::Task<Result<void>> nudge(std::string_view text);
  tool_batch::SessionBatches batches();
  ToolDefinition definition_of(const std::string& name) const;

  Agent agent_;
  DispatchServices services_;
  ports::RunRecord run_;
  Settings settings_;
  Grant grant_;
  RunControl control_;
  std::shared_ptr<EndClaimSlot> end_claim_;
  RequestMemory memory_;
  std::vector<agent_types::Invocation> pending_;
  std::vector<ToolDefinition> offered_;
  std::optional<PreparedRequest> prepared_;
  std::optional<std::string> response_id_;
  std::optional<std::string> request_key_;
  std::uint64_t result_limit_ = kInitialResultLimit;
  std::optional<std::vector<ports::UnresolvedInvocation>> opened_unresolved_;
  std::optional<ports::PendingInputs> first_look_;
};

// Checks that the run is still running, builds its session and runs the coordinator over it. The
// run is opened from `opening` when its begin read it, else from the journal.
async::Task<Result<void>> run_turns(Agent agent, DispatchServices services, RunControl control,
                                    std::shared_ptr<EndClaimSlot> end_claim,
                                    std::optional<ports::RunOpening> opening = std::nullopt);

}  // namespace kovra::agent_core::engine

#include "kovra/agent_core/coordinator.hpp"


#include <limits>
#include <unordered_set>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_types/hosted.hpp"

namespace kovra::agent_core::coordinator {

namespace {

using agent_types::context::Message;
using agent_types::context::Part;

// What a truncated answer keeps: its text, and the audit of its hosted tool work (sources that
// must stay on record); its tool calls above all are dropped before anything is recorded.
bool kept_when_truncated(const Part& part) {
  if (part.get<Part::Text>() != nullptr) return true;
  const auto* provider = part.get<Part::Provider>();
  if (provider == nullptr || !provider->value.is_object()) return false;
  const auto* audit = provider->value.get_object().if_contains("response_audit");
  return audit != nullptr && agent_types::hosted::HostedTranscript::from_value(*audit).has_value();
}

bool call_identities_valid(const Message& message) {
  std::unordered_set<std::string> seen;
  for (const auto& part : message.parts) {
    const auto* call = part.get<Part::Call>();
    if (call == nullptr) continue;
    if (call->id.empty() || !seen.insert(call->id).second) return false;
  }
  return true;
}

bool has_calls(const Message& message) {
  for (const auto& part : message.parts) {
    if (part.get<Part::Call>() != nullptr) return true;
  }
  return false;
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

Error cancelled() { return Error::coded("cancelled", kCancelled); }

async::Task<Result<void>> run(Runtime& runtime, async::CancellationToken cancellation) {
  std::uint32_t completed_turns = 0;
  bool overflow_retried = false;
  bool truncation_noticed = false;
  bool empty_noticed = false;
  bool force_compaction = false;

  if (cancellation.is_cancelled()) co_return cancelled();

  auto resume = co_await runtime.resume_pending();
  if (!resume) co_return std::move(resume).error();
  if (*resume) {
    KOVRA_CO_TRY_VOID(co_await runtime.dispatch());
    completed_turns = 1;
    KOVRA_CO_TRY_VOID(co_await runtime.finalize_turn(completed_turns));
  }

  for (;;) {
    if (cancellation.is_cancelled()) co_return cancelled();

    auto plan = co_await runtime.prepare_turn(force_compaction);
    if (!plan) co_return std::move(plan).error();
    if (*plan == TurnPlan::Replan) continue;
    if (*plan == TurnPlan::Done) co_return ok();

    if (cancellation.is_cancelled()) co_return cancelled();
    force_compaction = false;

    auto responded = co_await runtime.respond(completed_turns);
    if (!responded) {
      Error failure = std::move(responded).error();
      const auto model = failure::as_model_failure(failure);
      if (model && model->kind == failure::ModelFailureKind::ContextOverflow && !overflow_retried) {
        KOVRA_CO_TRY_VOID(co_await runtime.context_overflow());
        KOVRA_CO_TRY_VOID(co_await runtime.recovery_notice(std::string(kContextOverflow)));
        overflow_retried = true;
        force_compaction = true;
        continue;
      }
      KOVRA_CO_TRY_VOID(co_await runtime.failed(failure));
      co_return failure;
    }
    TurnAnswer answer = std::move(responded).value();

    if (answer.message.role != "assistant") {
      co_return Error::coded("non_assistant_response", kNonAssistantResponse);
    }
    if (answer.truncated) {
      std::erase_if(answer.message.parts, [](const Part& part) { return !kept_when_truncated(part); });
    }
    if (!call_identities_valid(answer.message)) {
      co_return Error::coded("tool_call_identity", kToolCallIdentity);
    }

    const bool truncated = answer.truncated;
    const bool calls = has_calls(answer.message);
    const bool continuation = answer.message.requires_continuation();
    const bool content = answer.message.has_content();
    KOVRA_CO_TRY_VOID(co_await runtime.record_response(std::move(answer)));

    if (truncated) {
      if (truncation_noticed) co_return recovery::exhausted(recovery::kResponseOutputIncomplete);
      truncation_noticed = true;
      KOVRA_CO_TRY_VOID(co_await runtime.recovery_notice(std::string(kResponseOutputIncomplete)));
      KOVRA_CO_TRY_VOID(co_await runtime.output_truncated());
      continue;
    }

    completed_turns = saturating_increment(completed_turns);
    overflow_retried = false;
    truncation_noticed = false;

    if (calls) {
      empty_noticed = false;
      KOVRA_CO_TRY_VOID(co_await runtime.dispatch());
      KOVRA_CO_TRY_VOID(co_await runtime.finalize_turn(completed_turns));
      continue;
    }
    if (continuation) {
      KOVRA_CO_TRY_VOID(co_await runtime.finalize_turn(completed_turns));
      continue;
    }
    if (content || runtime.may_end_silently()) {
      empty_noticed = false;
      KOVRA_CO_TRY_VOID(co_await runtime.finalize_turn(completed_turns));
      auto finished = co_await runtime.finish_run();
      if (!finished) co_return std::move(finished).error();
      if (*finished) co_return ok();
      continue;
    }
    if (empty_noticed) co_return recovery::exhausted(recovery::kResponseEmpty);
    empty_noticed = true;
    KOVRA_CO_TRY_VOID(co_await runtime.recovery_notice(std::string(kResponseEmpty)));
    KOVRA_CO_TRY_VOID(co_await runtime.empty_response());
  }
}

}  // namespace kovra::agent_core::coordinator

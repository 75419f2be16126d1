// Admission and replay of delegated invocations, and their reconciliation.

#include "kovra/runtime/device_tools/execute_operation.hpp"

#include <chrono>
#include <utility>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/device_tools/device_admission.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/device_tools/invocation_runner.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::device_tools {

namespace {

using agent_core::ToolResult;

// The answer to a delivery of a recorded call: its result, or the uncertain one while it has none.
async::Task<Result<std::optional<json::Value>>> replay(OperationContext context, AdmittedRequest request) {
  using Answer = std::optional<json::Value>;
  auto work = [request = std::move(request)](store::Store::Locked& store) -> Result<Answer> {
    auto& db = store.connection();
    KOVRA_TRY(auto row, store::device_invocations::find(db, request.id));
    if (!row) return Answer();
    if (row->actor != request.profile->actor || row->fingerprint != request.fingerprint) {
      return Error::coded(journal_code::kConflict);
    }
    KOVRA_TRY(auto result, replayed_result(db, row->result, request.id, request.arguments));
    // Normalized as reconcile answers it, so every answer for one id is the same record.
    agent_core::invocation::normalize(result, request.tool.id);
    return Answer(result.to_value());
  };
  auto awaited = store::run_job(services::store_jobs(*context.services), store::JobKind::read, std::move(work));
  co_return co_await std::move(awaited);
}

}  // namespace

async::Task<Result<json::Value>> execute(OperationContext context, json::Value params) {
  KOVRA_CO_TRY(auto request, host_contract::DeviceExecute::from_value(params));
  if (request.reconcile_only) {
    auto awaited = recorded_result(context.services, context.state, request.scope());
    KOVRA_CO_TRY(auto recorded, co_await std::move(awaited));
    co_return recorded ? std::move(*recorded) : unknown_outcome_result().to_value();
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  KOVRA_CO_TRY(auto admitted, check_request(request, bound_profile(*context.state), now));
  auto awaited = replay(context, admitted);
  KOVRA_CO_TRY(auto replayed, co_await std::move(awaited));
  if (replayed) co_return std::move(*replayed);
  auto running = run_invocation(std::move(context.services), std::move(context.state), std::move(admitted));
  co_return co_await std::move(running);
}

async::Task<Result<json::Value>> reconcile(OperationContext context, json::Value params) {
  KOVRA_CO_TRY(auto scope, host_contract::DeviceScope::from_value(params));
  auto awaited = recorded_result(context.services, context.state, std::move(scope));
  KOVRA_CO_TRY(auto recorded, co_await std::move(awaited));
  co_return recorded ? std::move(*recorded) : json::Value(nullptr);
}

}  // namespace kovra::runtime::device_tools

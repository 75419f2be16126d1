#pragma once
// The usage report of a successful model call: what the port adds to the model layer's report
// (the operation id and the retry timing) and the `provider_usage` row that records it.

#include <cstdint>
#include <string_view>

#include "kovra/agent_model/attempts.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::model_port {

inline constexpr std::string_view kRetryNote =
    "API spans include transport, proxy, provider, retry/backoff and synchronous delta callbacks; "
    "upload/inference are not isolated";

// Adds `model_request_id` and the `timing` members of the attempts; with retries the API spans
// grow by the time spent before the last attempt and a note says what they include.
void complete_usage_report(json::Object& report, std::string_view operation_id,
                           const agent_model::model::AttemptReport& attempts);

// One `provider_usage` row: a new id, the run, the report as JSON text, the latency, now.
Result<void> record_usage(store::Store::Locked& store, std::string_view run_id, const json::Value& payload,
                          std::int64_t latency_ms);

}  // namespace kovra::runtime::model_port

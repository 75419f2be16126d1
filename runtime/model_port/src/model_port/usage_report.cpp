// Usage report members and the usage row.

#include "kovra/runtime/model_port/usage_report.hpp"

#include <array>

#include "kovra/runtime/store/provider_usage.hpp"

namespace kovra::runtime::model_port {

namespace {

// The spans that grow by the time spent on retries. A timing member not named here keeps its
// value.
constexpr std::array<std::string_view, 5> kApiSpans = {"api_total_ms", "api_to_stream_start_ms",
                                                       "api_to_first_provider_frame_ms", "api_to_first_output_ms",
                                                       "api_to_first_text_ms"};

void widen_spans(json::Object& timing, std::int64_t elapsed) {
  for (const auto name : kApiSpans) {
    auto* span = timing.if_contains(name);
    if (span == nullptr) continue;
    // A negative number, a fraction or any other kind of value is left as it is. Signed and
    // unsigned numbers are handled apart so that each keeps its kind.
    if (span->is_int64() && span->get_int64() >= 0) {
      *span = span->get_int64() + elapsed;
    } else if (span->is_uint64()) {
      *span = span->get_uint64() + static_cast<std::uint64_t>(elapsed);
    }
  }
}

}  // namespace

// Changes the report in place. For example, attempt 2 with 400 ms of retries turns an
// "api_total_ms" of 900 into 1300. Calling it twice on one report would add the time twice.
void complete_usage_report(json::Object& report, std::string_view operation_id,
                           const agent_model::model::AttemptReport& attempts) {
  report["model_request_id"] = operation_id;
  auto& slot = report["timing"];
  // A missing or malformed timing is replaced by an empty object, so the retry members always have
  // a place.
  if (!slot.is_object()) slot = json::Object{};
  auto& timing = slot.as_object();
  const auto elapsed =
      attempts.attempt == 0 ? std::int64_t{0} : static_cast<std::int64_t>(attempts.retry_elapsed.count());
  timing["retry_count"] = attempts.attempt;
  if (attempts.replays > 0) timing["managed_same_operation_replays"] = attempts.replays;
  timing["retry_elapsed_ms"] = elapsed;
  // Without a retry the spans are already right, and the note that explains widened ones would
  // mislead.
  if (attempts.attempt == 0) return;
  widen_spans(timing, elapsed);
  timing["note"] = kRetryNote;
}

// Runs inside a store job, as it needs the locked store; the payload is saved as JSON text.
Result<void> record_usage(store::Store::Locked& store, std::string_view run_id, const json::Value& payload,
                          std::int64_t latency_ms) {
  return store::record_provider_usage(store.connection(), run_id, json::to_string(payload), latency_ms);
}

}  // namespace kovra::runtime::model_port

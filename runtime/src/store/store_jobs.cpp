// What the job runner reports outside a job's own result.

#include "kovra/runtime/store/store_jobs.hpp"

#include "kovra/runtime/log/redact.hpp"
#include "kovra/runtime/log/runtime_log.hpp"

namespace kovra::runtime::store::detail {

void report_settle_failure(const Error& failure) {
  json::Object fields;
  fields["event"] = "event_delivery_deferred";
  fields["error"] = logging::redact(failure.message);
  logging::event(logging::Level::warn, std::move(fields));
}

}  // namespace kovra::runtime::store::detail

// run.resume: the continuation's checks and request, then the ordinary run start.

#include "kovra/runtime/transport/run_resume_methods.hpp"

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/session/run_resume.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::transport::handlers {

// Builds a start request for the continuation in a read job of the store, then hands it to the
// ordinary run start, whose reply is returned unchanged. A failed parse or a refused continuation
// returns its error before anything is started.
async::Task<Result<json::Value>> run_resume(Context context) {
  auto resume = json::read_value<protocol::ResumeRun>(context.params);
  if (!resume) co_return resume.error();
  auto services = context.services;
  std::string identity;
  // Without an MCP service the identity stays empty. The catalogue lock ends with this block, so
  // it is not held across the waits below.
  if (const auto& mcp = context.subsystems->mcp) {
    std::lock_guard guard(mcp->catalog_lock);
    identity = mcp->catalog.identity();
  }
  // The job owns its inputs, and its share of the services keeps the credentials alive until it
  // has run.
  auto read = [services, r = std::move(*resume), identity = std::move(identity)](store::Store::Locked& store) {
    return session::continuation_request(store, services->credentials, r, identity);
  };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto request = co_await std::move(reading);
  if (!request) co_return request.error();
  auto started = session::run_start(std::move(*request), context.services, context.subsystems, false);
  auto reply = co_await std::move(started);
  co_return reply;
}

}  // namespace kovra::runtime::transport::handlers

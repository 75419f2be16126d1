#pragma once
// Durable submissions on their way to a run: the handling of a sent message (recorded first, its
// change event on stdout before the reply), the start of a received submission in a task of its
// own, and the run start made durable as a submission first.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/run_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::session {

// Records the submission of `params` (the `conversation.submit` form, object or array), aimed at
// the conversation's waiting or active run, and writes its newest change as an event line.
async::Task<Result<store::submissions::Receipt>> handle_submit(std::shared_ptr<services::RuntimeServices> services,
                                                               std::shared_ptr<const Subsystems> subsystems,
                                                               json::Value params);

// Starts a `received` submission in its own task on `executor`; any other receipt is left alone.
void schedule_received(std::shared_ptr<services::RuntimeServices> services,
                       std::shared_ptr<const Subsystems> subsystems, const store::submissions::Receipt& receipt,
                       const async::Executor& executor);

// The submission request of a run start: the params without `client_request_id`, with
// `submission_id` the client request id.
json::Object submission_request(const protocol::RunStartParams& params);

// A run start made durable: the submission is recorded (or found), claimed and started; a refused
// start leaves it `blocked` with the refusal's text.
async::Task<Result<json::Value>> start_submission(protocol::RunStartParams params,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  std::shared_ptr<const Subsystems> subsystems);

}  // namespace kovra::runtime::session

#pragma once
// The continuation of an interrupted or failed run: whether the run may be continued, decided from
// what was stored when it started, and the start request of the new run that continues it from
// its journal.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/run_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::session {

// The start request of the run that continues `resume.run_id`, or the refusal, in check order:
// an unknown run (the database's no-row failure), `resume_request_stale`, `run_not_resumable`,
// `run_other_account` (the run recorded an account other than `identity`, the one signed in now),
// `resume_session_required`. Nothing is written; runs inside a read job.
Result<protocol::RunStartParams> continuation_request(store::Store::Locked& store,
                                                      const services::Credentials& credentials,
                                                      const protocol::ResumeRun& resume, std::string_view identity);

}  // namespace kovra::runtime::session

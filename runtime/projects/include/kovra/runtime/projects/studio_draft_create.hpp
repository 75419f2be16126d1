#pragma once
// `studio.draft.create`: a project made through the project service, the starter template written
// into its folder and the draft recorded. Idempotent through the project request: the same
// `client_request_id` again gives the same project, writes no file (studio.json is there) and adds
// no row; a creation cut off after the project was made is completed by repeating it.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::projects {

// {"draft": the draft entry, "project": the project record as the project service answered it};
// `studio.changed` {"drafts": true} is published before the reply.
async::Task<Result<json::Value>> create_studio_draft(std::shared_ptr<services::RuntimeServices> services,
                                                     json::Value params);

}  // namespace kovra::runtime::projects

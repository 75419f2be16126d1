#pragma once
// `studio.draft.publish` {project_id}: the desktop's publish of a project's draft, on the same
// road as the agent's (`publish_draft`). Params that do not decode fail as every Studio method's
// do, before anything is locked or read.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::drafts {

async::Task<Result<json::Value>> publish_draft_method(std::shared_ptr<studios::StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      json::Value params);

}  // namespace kovra::runtime::drafts

#pragma once
// `studio.drafts`: {"items": the draft entries}, one read job that holds the store across the
// reading of every draft's studio.json.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::drafts {

async::Task<Result<json::Value>> studio_drafts(std::shared_ptr<services::RuntimeServices> services,
                                               json::Value params);

}  // namespace kovra::runtime::drafts

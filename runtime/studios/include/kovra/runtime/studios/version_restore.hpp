#pragma once
// Going back to a kept release: the store backups its data needs are put back (each store backed
// up "before-restore" first), then the kept package is installed again in place of the current
// version. A failure after the stores changed puts their before-restore copies back. Holds the
// install lock throughout; publishes `studio.changed` {id, installed:true} and then
// `studio.state.changed` with the method's name as its action.

#include <cstdint>
#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kVersionRestoreMethod = "studio.version.restore";

async::Task<Result<json::Value>> restore_version(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 std::string install_id, std::int64_t seq);

}  // namespace kovra::runtime::studios

#pragma once
// Publishing a project's Studio draft, the one road both the agent's `studio_publish` and the
// desktop's `studio.draft.publish` take: the Studio service's publish lock is held from before the
// draft's check to after its staged package is removed, so at most one publish runs at a time and
// nothing else is installed from the folder between its check and its install; the install lock is
// held over the registry read and the installation, as for every install.

#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::drafts {

// A draft that does not pass its check is answered with the check's failure object and
// "published": false; one that does is installed (`install_staged_package`). Errors are those of
// the check, the staging folder and the installation. `conversation_id` names the publishing
// run's conversation, none for the desktop.
async::Task<Result<json::Object>> publish_draft(std::shared_ptr<studios::StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::string project_id, std::optional<std::string> conversation_id);

}  // namespace kovra::runtime::drafts

#pragma once
// The last stretch of a publish: the checked draft folder packed, compared with what its check
// validated and with what is installed, given its version number, installed as the new version of
// its Studio (or the first one), and announced with `studio.changed`. Packing is byte-for-byte
// deterministic, so a first pack whose digest differs from the one the check's report holds means
// the folder changed after its check: nothing is installed then ("studio_draft_changed"), since
// what would be installed was never validated. The caller holds the service's install lock.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/install_registry.hpp"

namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::drafts {

inline constexpr std::string_view kDraftChanged = "studio_draft_changed";

struct StagedPublish {
  std::filesystem::path folder;        // the checked draft folder
  std::filesystem::path package_file;  // where the package is written (the caller removes it)
  std::optional<studios::InstalledStudio> installed;  // the install of the draft's Studio id
  std::string draft_version;           // the manifest's `version` as the check read it
  std::string project_id;
  json::Object report;                 // the check's report; its `digest` is what was validated
  // The conversation of the run that publishes; its own use of the core does not count as in use.
  std::optional<std::string> conversation_id;
};

// Unchanged: {published:false, unchanged:true, version, studio, report}, nothing installed and no
// event. Installed: {published:true, version, studio, report} after `studio.changed`
// {id, installed:true}. `studio` is the desktop view of the install. A failure after the draft's
// `studio.json` took the new version leaves it there; a repeat publishes that version.
async::Task<Result<json::Object>> install_staged_package(std::shared_ptr<studios::StudioService> service,
                                                         std::shared_ptr<services::RuntimeServices> services,
                                                         StagedPublish publish);

}  // namespace kovra::runtime::drafts

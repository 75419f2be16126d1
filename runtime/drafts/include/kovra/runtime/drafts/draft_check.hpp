#pragma once
// The check of a project's Studio draft before it is published: the draft and its project found,
// the folder's `studio.json` read, a worker core built, then the folder validated in a private
// `validate-<uuid>` folder inside the Studio root's `.staging` (0700, removed when the check ends).
// The state store's lock is held only for the lookups, never while files are read, the builder
// runs or the core is tried. Checks share nothing, so any number may run at once.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::drafts {

struct DraftCheckPassed {
  std::string studio_id;                     // as recorded for the project
  std::filesystem::path root;                // the project folder
  studio_contract::StudioManifest manifest;  // `studio.json` as read before the build
  json::Object report;                       // the report's JSON form; its "passed" is true
};

// One object, members in order: {stage:"manifest", errors:[{file:"studio.json", line:null,
// column:null, message}]}, {stage:"build", errors: the builder's or null}, or {stage:"validate",
// report}. The callers add "published" or "passed" false before handing it on.
struct DraftCheckFailed {
  json::Object failure;
};

using DraftCheckOutcome = std::variant<DraftCheckPassed, DraftCheckFailed>;

// Errors: "studio_draft_not_found" (no draft row, or the project archived), "project" (the record
// has no text root), "studio_draft_id_changed", "studio_builder_unavailable", the builder's own
// failures, store and project failures as they came, and a staging folder that could not be made
// private. Everything that goes wrong inside the validation is a finding of the report instead.
async::Task<Result<DraftCheckOutcome>> check_draft(std::shared_ptr<studios::StudioService> studio,
                                                   std::shared_ptr<services::RuntimeServices> services,
                                                   std::string project_id);

}  // namespace kovra::runtime::drafts

#pragma once
// The agent's three tools over the Studio draft of the project a run works in: `studio_check`
// (build and validate, installing nothing), `studio_publish` (the same, then install it as a new
// version once the person approves) and `studio_preview` (a screenshot of the published page). A
// run is offered them only while its workspace is a draft's project root; every call looks the
// draft up again, so a draft whose project moved is "studio_draft_not_found".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::drafts {

inline constexpr std::string_view kCheckTool = "studio_check";
inline constexpr std::string_view kPublishTool = "studio_publish";
inline constexpr std::string_view kPreviewTool = "studio_preview";
inline constexpr std::string_view kDraftNotFound = "studio_draft_not_found";
inline constexpr std::string_view kUnknownTool = "Unknown Studio tool";

bool is_draft_tool(std::string_view name);

// The three specs, in the order above, of the interaction family (so the single resource
// "interaction" and the default 120 s deadline).
std::vector<tools::ToolSpec> draft_tool_specs();

// The draft a call works on: the project whose root is the grant's workspace.
struct DraftBinding {
  std::string project_id;
  std::string studio_id;
};

// Fails "studio_draft_not_found" without a workspace or a draft for it.
Result<DraftBinding> find_draft(sqlite::Database& db, const std::optional<std::string>& workspace);

// What the person approves before a publish: the project's name (else "Studio") and the version
// installed now, if any.
struct PublishSubject {
  std::string label;
  std::optional<std::string> installed;
};

// The project's record and the installed version of the draft's Studio, in one hold.
Result<PublishSubject> publish_subject(store::Store::Locked& store, const DraftBinding& draft);

// The approval request: {effect, driver, kind, observation_id, target, target_label,
// connection_name, grant_revision, fields, arguments, value}.
json::Object publish_approval_request(const PublishSubject& subject, std::uint32_t grant_revision);

// The check's answer as the tool's result: {passed:true, report}, or the failure object with
// "passed": false at its end.
json::Object check_result(json::Object failure_or_report, bool passed);

// A publish's answer as the tool's result: its `studio` cut down to {id, version}.
json::Object publish_result(json::Object published);

}  // namespace kovra::runtime::drafts

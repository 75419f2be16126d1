// The draft tools' definitions and the pieces of their calls that read the state database.

#include "kovra/runtime/drafts/draft_tools.hpp"

#include <utility>

#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "kovra/runtime/studios/install_registry.hpp"

namespace kovra::runtime::drafts {
namespace {

// Defines the check, publish and preview tools offered to an agent and shapes the data around
// their calls. `find_draft` ties a workspace to its project and studio id, `publish_subject` reads
// the label and installed version for that pair, and `publish_approval_request` turns them into
// the question put to the person. `check_result` and `publish_result` then give the outcomes the
// form that is handed back.
constexpr std::string_view kCheckDescription =
    "Build this project's Kovra Studio and validate it, installing nothing: type errors of the core (file, line, "
    "message), then the manifest, migrations on a copy of the data, the core's actions (examples run on a copy) and "
    "the skills. Run it after changing the source and fix every problem before publishing.";
constexpr std::string_view kPublishDescription =
    "Publish this project's Kovra Studio: build, validate, then install it as a new version the person can open (the "
    "version number is set by Kovra). The person approves first. Nothing is installed when it does not build or "
    "validate; the result says why.";
constexpr std::string_view kPreviewDescription =
    "Render the published version of this project's Kovra Studio page in the person's language and theme, and return "
    "a screenshot with the page's console errors. Publish first to see a change.";

// The bounds tell the caller what to send; `preview_size` does not rely on them and clamps the
// value itself.
json::Object size_property(std::uint64_t minimum, std::uint64_t maximum, std::string_view description) {
  return json::Object{
      {"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}, {"description", description}};
}

tools::ToolSpec draft_tool(std::string_view name, std::string_view description, json::Object properties,
                           agent_types::Effect effect) {
  tools::ToolSpec spec;
  spec.family = tools::ToolFamily::Interaction;
  spec.name = std::string(name);
  spec.description = std::string(description);
  // With `additionalProperties` false, a tool given no properties, such as check and publish,
  // takes no arguments at all.
  spec.schema =
      json::Object{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  spec.effect = effect;
  return spec;
}

}  // namespace

// Has to name the same tools as `draft_tool_specs`; a new tool is added in both.
bool is_draft_tool(std::string_view name) {
  return name == kCheckTool || name == kPublishTool || name == kPreviewTool;
}

std::vector<tools::ToolSpec> draft_tool_specs() {
  json::Object page{{"width", size_property(320, 1600, "Page width in pixels (default 1024).")},
                    {"height", size_property(240, 1200, "Page height in pixels (default 720).")}};
  std::vector<tools::ToolSpec> out;
  out.push_back(draft_tool(kCheckTool, kCheckDescription, {}, agent_types::Effect::read));
  // Publish is the one tool here with the write effect, as it installs a version; the other two
  // are marked as reads.
  out.push_back(draft_tool(kPublishTool, kPublishDescription, {}, agent_types::Effect::write));
  out.push_back(draft_tool(kPreviewTool, kPreviewDescription, std::move(page), agent_types::Effect::read));
  return out;
}

Result<DraftBinding> find_draft(sqlite::Database& db, const std::optional<std::string>& workspace) {
  // No workspace and a workspace without a draft end in the same error, while a failed query keeps
  // its own.
  if (!workspace) return Error::coded(kDraftNotFound);
  KOVRA_TRY(auto row, store::studio_drafts::draft_for_root(db, *workspace));
  if (!row) return Error::coded(kDraftNotFound);
  return DraftBinding{std::move(row->project_id), std::move(row->studio_id)};
}

// A project that does not load is an error here, although `list_drafts` merely skips it. A project
// without a name in text form keeps the label "Studio", and `installed` stays empty before the
// first publish.
Result<PublishSubject> publish_subject(store::Store::Locked& store, const DraftBinding& draft) {
  KOVRA_TRY(const auto project, store::project_by_id(store, draft.project_id));
  PublishSubject subject{"Studio", std::nullopt};
  if (const auto* name = json::member(project, "name"); name != nullptr && name->is_string()) {
    subject.label = std::string(name->get_string());
  }
  KOVRA_TRY(const auto installed, studios::find_install_by_studio_id(store.connection(), draft.studio_id));
  if (installed) subject.installed = installed->version;
  return subject;
}

// Builds the approval for publishing, with its wording chosen by whether a version is installed.
// For the label "Stock" and version 1.2.0 `value` reads "Phát hành Stock thành phiên bản mới (đang
// cài 1.2.0)."; with nothing installed it reads "Cài Stock lần đầu."
json::Object publish_approval_request(const PublishSubject& subject, std::uint32_t grant_revision) {
  const std::string installed = subject.installed.value_or("");
  json::Object out;
  out.emplace("effect", "write");
  out.emplace("driver", "mcp");
  out.emplace("kind", "call");
  out.emplace("observation_id", kPublishTool);
  out.emplace("target", kPublishTool);
  out.emplace("target_label", subject.label);
  out.emplace("connection_name", "Kovra Studio");
  out.emplace("grant_revision", grant_revision);
  // The key matches the member of `arguments` below, which holds the value for this title; on a
  // first install that value is an empty string.
  out.emplace("fields", json::Array{json::Object{{"key", "installed"}, {"title", "Phiên bản đang cài"}}});
  out.emplace("arguments", json::Object{{"installed", installed}});
  out.emplace("value", subject.installed ? "Phát hành " + subject.label + " thành phiên bản mới (đang cài " +
                                               installed + ")."
                                         : "Cài " + subject.label + " lần đầu.");
  return out;
}

// The two outcomes differ in shape: a failure keeps its members at the top level beside `passed`,
// while a passed check has its report nested under `report`.
json::Object check_result(json::Object failure_or_report, bool passed) {
  if (!passed) {
    failure_or_report.insert_or_assign("passed", false);
    return failure_or_report;
  }
  json::Object out;
  out.emplace("passed", true);
  out.emplace("report", std::move(failure_or_report));
  return out;
}

// Cuts the `studio` object down to id and version and leaves the other members alone. A result
// without such an object, like that of a publish whose check failed, goes through unchanged.
json::Object publish_result(json::Object published) {
  if (auto* studio = published.if_contains("studio"); studio != nullptr && studio->is_object()) {
    // Built in full before the assignment, since it reads from the very object it replaces.
    json::Object cut{{"id", json::member_or_null(studio->get_object(), "id")},
                     {"version", json::member_or_null(studio->get_object(), "version")}};
    *studio = std::move(cut);
  }
  return published;
}

}  // namespace kovra::runtime::drafts

// The report's stages and its JSON form.

#include "kovra/runtime/drafts/validation_report.hpp"

#include <algorithm>

#include "kovra/studio_package/package_errors.hpp"

namespace kovra::runtime::drafts {

namespace {

// Gathers the findings of a validation by stage and renders them as JSON. Problems, warnings and
// skip reasons all go through stage(), which finds a stage by name or appends it, so the groups
// appear in the order the stages were first named. An Error is turned into text before it is
// stored. passed() and to_json() only read what was gathered.
json::Array text_array(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

json::Value studio_json(const std::optional<studio_contract::StudioManifest>& studio) {
  // The studio is JSON null until a manifest has been read, as when the package could not be
  // opened.
  if (!studio) return nullptr;
  json::Object name;  // LocalizedText is an ordered map: the locale codes come out ascending
  for (const auto& [locale, text] : studio->name) name[locale] = text;
  json::Object out;
  out["id"] = studio->id;
  out["version"] = studio->version;
  out["name"] = std::move(name);
  return out;
}

json::Object group_json(const ValidationStage& stage) {
  json::Object out;
  out["group"] = stage.name;
  out["passed"] = stage.passed();
  out["problems"] = text_array(stage.problems);
  out["warnings"] = text_array(stage.warnings);
  // Null means the stage was not skipped. A reason can stand beside problems and warnings, since
  // skipping does not clear them.
  out["skipped"] = stage.skipped ? json::Value(*stage.skipped) : json::Value(nullptr);
  return out;
}

}  // namespace

std::string finding_text(const Error& error) { return studio_package::error_text(error); }

// Asking for a stage creates it, so a call whose result is ignored still adds a group to the
// report.
ValidationStage& ValidationReport::stage(std::string_view name) {
  auto found = std::find_if(stages_.begin(), stages_.end(), [&](const auto& s) { return s.name == name; });
  if (found != stages_.end()) return *found;
  auto& added = stages_.emplace_back();
  added.name = std::string(name);
  return added;
}

// Unlike stage(), this does not add anything: an unknown name gives null and leaves the report
// unchanged. The pointer refers to the report's own entry.
const ValidationStage* ValidationReport::find(std::string_view name) const {
  auto found = std::find_if(stages_.begin(), stages_.end(), [&](const auto& s) { return s.name == name; });
  return found == stages_.end() ? nullptr : &*found;
}

void ValidationReport::problem(std::string_view stage_name, std::string text) {
  stage(stage_name).problems.push_back(std::move(text));
}

void ValidationReport::warning(std::string_view stage_name, std::string text) {
  stage(stage_name).warnings.push_back(std::move(text));
}

void ValidationReport::problem(std::string_view stage_name, const Error& error) {
  // Converting to text selects the string overload, so both forms of a finding are stored in one
  // place.
  problem(stage_name, finding_text(error));
}

void ValidationReport::warning(std::string_view stage_name, const Error& error) {
  warning(stage_name, finding_text(error));
}

void ValidationReport::skip(std::string_view stage_name, std::string_view reason) {
  // A second reason for the same stage replaces the first, whereas problems and warnings
  // accumulate.
  stage(stage_name).skipped = std::string(reason);
}

bool ValidationReport::passed() const {
  // all_of is true for an empty range, so a report with no stage yet counts as passed.
  return std::all_of(stages_.begin(), stages_.end(), [](const auto& s) { return s.passed(); });
}

json::Object ValidationReport::to_json() const {
  json::Object out;
  out["passed"] = passed();
  out["studio"] = studio_json(studio);
  // The digest is null under the same condition as the studio, as open_package sets both together.
  out["digest"] = digest ? json::Value(*digest) : json::Value(nullptr);
  json::Array groups;
  groups.reserve(stages_.size());
  for (const auto& s : stages_) groups.emplace_back(group_json(s));
  out["groups"] = std::move(groups);
  return out;
}

}  // namespace kovra::runtime::drafts

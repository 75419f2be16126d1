#pragma once
// The findings of one check of a Studio folder or package, gathered by named stage: problems fail
// the check, warnings do not, and a stage that did not run says why. Its JSON form is what the
// desktop app, the agent's Studio tools and `--validate-studio` read. A report belongs to the one
// check that fills it; nothing here locks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::runtime::drafts {

// The stage names, program constants in the order a package's check uses them first.
inline constexpr std::string_view kManifestStage = "manifest";
inline constexpr std::string_view kSkillsStage = "skills";
inline constexpr std::string_view kDataStage = "data";
inline constexpr std::string_view kCoreStage = "core";
inline constexpr std::string_view kActionsStage = "actions";
inline constexpr std::string_view kInterfaceStage = "interface";

struct ValidationStage {
  std::string name;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::optional<std::string> skipped;  // why the stage was not run; the latest reason wins

  bool passed() const { return problems.empty(); }
};

class ValidationReport {
 public:
  // The stage of that name, appended empty at the end on first use: the first use of a name,
  // whatever the operation, fixes the stage's place.
  ValidationStage& stage(std::string_view name);

  void problem(std::string_view stage_name, std::string text);
  void warning(std::string_view stage_name, std::string text);
  // A problem or warning worded from an error: its message, then each cause, joined by ": ".
  void problem(std::string_view stage_name, const Error& error);
  void warning(std::string_view stage_name, const Error& error);
  // Replaces any earlier reason; findings already recorded stay.
  void skip(std::string_view stage_name, std::string_view reason);

  // True when no stage holds a problem; warnings and skip reasons never count.
  bool passed() const;
  const std::vector<ValidationStage>& stages() const { return stages_; }
  // The stage of that name, if used.
  const ValidationStage* find(std::string_view name) const;

  // {passed, studio: null | {id, version, name}, digest: null | text, groups: [{group, passed,
  // problems, warnings, skipped: null | text}]}, members in that order.
  json::Object to_json() const;

  // Set once the package has been unpacked.
  std::optional<studio_contract::StudioManifest> studio;
  std::optional<std::string> digest;

 private:
  std::vector<ValidationStage> stages_;
};

// The text a finding gives for an error: its message, then each cause, joined by ": ".
std::string finding_text(const Error& error);

}  // namespace kovra::runtime::drafts

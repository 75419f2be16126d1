#pragma once
// The seam between the batch runner and a surface: the driver of the browser's tabs or of the
// desktop's applications, the hooks the caller puts around each step (journal, progress) and the
// scope that says which steps the person approved. Drivers live in other components; this is the
// contract they implement.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_observation.hpp"
#include "kovra/tools_common/surface_step.hpp"
#include "kovra/tools_common/surface_target.hpp"

namespace kovra::tools_common::surface {

// The kinds of driver failure, in the order the runner's hint table follows.
enum class DriverErrorKind : std::uint8_t { stale, unsupported, blocked, session_lost, uncertain, failed };
inline constexpr std::array<std::string_view, 6> kDriverErrorKindNames = {"stale",        "unsupported", "blocked",
                                                                          "session_lost", "uncertain",   "failed"};
inline std::span<const std::string_view> enum_names(DriverErrorKind) { return kDriverErrorKindNames; }

// A driver operation's failure, with a sentence for the model. It travels inside kovra::Error as a
// typed failure (code "driver_<kind>", message the reason).
struct DriverError {
  static constexpr std::string_view kType = "DriverError";
  DriverErrorKind kind = DriverErrorKind::failed;
  std::string reason;

  Error error() const;
  // The driver error an error carries; nothing for any other error.
  static std::optional<DriverError> from(const Error& error);
  // {kind, reason}, as the computer host server writes it.
  json::Value to_value() const;

  bool operator==(const DriverError&) const = default;
};

// What a step would act on, with the short text that names it for the person.
struct LabelledTarget {
  Target target;
  std::string label;
  bool operator==(const LabelledTarget&) const = default;
};

// An encoded image that travels beside an observation.
struct Screenshot {
  std::string bytes;
  std::string content_type;
  bool operator==(const Screenshot&) const = default;
};

struct Observed {
  Observation observation;
  std::optional<Screenshot> screenshot;
  bool operator==(const Observed&) const = default;
};

// One surface, shared by the whole run. Failures of the fallible operations are DriverErrors; an
// error of any other kind is taken as "the input may have gone out" (uncertain).
class SurfaceDriver {
 public:
  virtual ~SurfaceDriver() = default;

  virtual async::Task<Result<Observed>> observe(ObserveRequest request) = 0;
  virtual async::Task<Result<std::vector<Window>>> windows() = 0;
  // The step's readable result (copied text, ...), if any.
  virtual async::Task<Result<std::optional<std::string>>> perform(Step step) = 0;
  // Whether the text (browser) or a control or window of that name (desktop) is showing now.
  virtual async::Task<Result<bool>> appears(std::string text) = 0;
  virtual async::Task<Result<bool>> enters_password(Step step) = 0;
  // The display name of a control id. Default: no name.
  virtual async::Task<std::optional<std::string>> name(std::string id);
  virtual async::Task<std::optional<LabelledTarget>> target(Step step) = 0;
  // One labelled target or none per step, in step order.
  virtual async::Task<std::vector<std::optional<LabelledTarget>>> plan(std::vector<Step> steps) = 0;
  // Whether the driver can tell which application a step acts on. Default: false.
  virtual bool knows_targets() const { return false; }
  // Waits for the surface to settle after a step, guided by the budget.
  virtual async::Task<Result<void>> settle(async::Duration budget) = 0;
  // The instant, on the run's clock, of the person's latest mouse or keyboard use. Default: none.
  virtual std::optional<async::Instant> last_user_input() const { return std::nullopt; }
  // What the automatic observation after a batch carries.
  virtual Include after_batch_include(bool positional, bool completed) const = 0;
};

// Decides whether a step may act on its target without asking the person.
class Scope {
 public:
  virtual ~Scope() = default;
  virtual bool permits(const std::optional<Target>& target, ApprovalGroup group, bool knows_targets) const = 0;
};

// The approvals the person gave for one batch.
struct Approved final : Scope {
  std::vector<std::pair<Target, ApprovalGroup>> targets;  // each approved for one heading
  std::vector<ApprovalGroup> groups;                      // headings approved without a named target
  bool untargeted = false;                                // steps without a known target may run

  Approved() = default;
  Approved(std::vector<std::pair<Target, ApprovalGroup>> t, std::vector<ApprovalGroup> g, bool u)
      : targets(std::move(t)), groups(std::move(g)), untargeted(u) {}
  bool permits(const std::optional<Target>& target, ApprovalGroup group, bool knows_targets) const override;
};

// Whether a step's input reached the surface.
enum class Executed : std::uint8_t { no, yes, undetermined };

enum class StepStatus : std::uint8_t { done, stopped, skipped };
inline constexpr std::array<std::string_view, 3> kStepStatusNames = {"done", "stopped", "skipped"};
inline std::span<const std::string_view> enum_names(StepStatus) { return kStepStatusNames; }

// One step's result, in step order.
struct StepResult {
  std::uint64_t step = 0;
  std::string kind;
  StepStatus status = StepStatus::done;
  std::optional<std::string> reason;
  std::optional<std::string> hint;
  std::optional<std::string> text;
  Executed executed = Executed::no;
  std::uint32_t perform_ms = 0;
  std::uint32_t settle_ms = 0;
  bool operator==(const StepResult&) const = default;
};

// Called around every step that is sent.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // After the step was approved, before anything is sent; an error keeps the step from being sent.
  virtual async::Task<Result<void>> before_step(std::size_t index, std::size_t count, Step step) = 0;
  // With the final result of every step that got past before_step; its error is ignored.
  virtual async::Task<Result<void>> after_step(StepResult result) = 0;
  // The scope approvals are checked against; null for no check.
  virtual const Scope* approval_scope() const = 0;
  // Before the observation that follows the steps; an error leaves the screen unobserved.
  virtual async::Task<Result<void>> before_observation();
};

}  // namespace kovra::tools_common::surface

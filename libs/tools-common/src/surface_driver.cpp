// Driver errors as typed failures, the default driver name lookup, and the approvals of a batch.

#include "kovra/tools_common/surface_driver.hpp"

#include <algorithm>

#include "kovra/agent_core/failure.hpp"

namespace kovra::tools_common::surface {

namespace failure = agent_core::failure;

// The kind is written twice, in the error code and as a field. from() reads the field, so that one
// must stay for the round trip to work.
Error DriverError::error() const {
  const std::string_view name = kDriverErrorKindNames[static_cast<std::size_t>(kind)];
  json::Object fields;
  fields["kind"] = std::string(name);
  return failure::make(kType, "driver_" + std::string(name), reason, std::move(fields));
}

std::optional<DriverError> DriverError::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  const json::Value* kind = failure::field(error, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  // The position in the name table is the enum value, so both must keep the same order. An unknown
  // name gives nullopt, not a default kind.
  for (std::size_t i = 0; i < kDriverErrorKindNames.size(); ++i) {
    if (kDriverErrorKindNames[i] == kind->get_string())
      return DriverError{static_cast<DriverErrorKind>(i), error.message};
  }
  return std::nullopt;
}

json::Value DriverError::to_value() const {
  json::Object out;
  out["kind"] = std::string(kDriverErrorKindNames[static_cast<std::size_t>(kind)]);
  out["reason"] = reason;
  return out;
}

async::Task<std::optional<std::string>> SurfaceDriver::name(std::string) { co_return std::nullopt; }

// An approval of exactly this target and group is enough. An origin must have such an approval;
// other targets may fall back to the untargeted one.
bool Approved::permits(const std::optional<Target>& target, ApprovalGroup group, bool knows_targets) const {
  if (target) {
    for (const auto& [approved, approved_group] : targets) {
      if (approved == *target && approved_group == group) return true;
    }
    if (target->kind == TargetKind::origin) return false;
  }
  // Where targets are not known, the untargeted approval alone decides and the group is not
  // compared. Otherwise the group must be among the approved ones as well.
  if (!knows_targets) return untargeted;
  return untargeted && std::find(groups.begin(), groups.end(), group) != groups.end();
}

}  // namespace kovra::tools_common::surface

#pragma once
// One remembered approval as it is kept in the metadata entry 'remembered_approvals' and listed in
// replies: the step target, the kind of step it allows, and its readable label.

#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/approval_params.hpp"

namespace kovra::runtime::store {

struct RememberedTarget {
  protocol::TargetKind kind = protocol::TargetKind::app;
  std::string id;

  bool operator==(const RememberedTarget&) const = default;
};

struct Remembered {
  RememberedTarget target;
  protocol::StepGroup group = protocol::StepGroup::navigate;
  std::string label;

  // {"target":{"kind","id"},"group","label"}, every member always written.
  json::Value to_value() const;
  void to_json(json::Sink& sink) const;
  static Result<Remembered> from_value(const json::Value& value);

  bool operator==(const Remembered&) const = default;
};

// Whether two remembered approvals allow the same thing: target kind, target id (byte for byte)
// and group are equal; the label never counts.
bool same_approval(const Remembered& a, const Remembered& b);

// What approving a call remembers: one entry per need of the call's action description (its member
// `needs`), in order. None when the list cannot be read or a need names no target, so nothing of the
// call is kept rather than a part of it; an empty list gives no entries.
std::optional<std::vector<Remembered>> remembered_from_needs(const json::Value& action);

// The stored list as JSON text, and read back from it.
std::string remembered_text(const std::vector<Remembered>& entries);
Result<std::vector<Remembered>> remembered_from_text(std::string_view text);

}  // namespace kovra::runtime::store

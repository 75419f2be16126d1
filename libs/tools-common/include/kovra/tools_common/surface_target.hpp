#pragma once
// What a step acts on (an application or a web origin), under which approval heading it falls,
// the approvals a batch needs, and what an observation should look at.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_observation.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::tools_common::surface {

enum class TargetKind : std::uint8_t { app, origin };
inline constexpr std::array<std::string_view, 2> kTargetKindNames = {"app", "origin"};
inline std::span<const std::string_view> enum_names(TargetKind) { return kTargetKindNames; }

struct Target {
  TargetKind kind = TargetKind::app;
  std::string id;  // an application's name, or a web origin's ASCII serialization

  // The origin of an http or https address with a host; nothing for any other text.
  static std::optional<Target> origin(std::string_view url);
  // The origin target and the host text of an http or https address.
  static std::optional<std::pair<Target, std::string>> site(std::string_view url);

  bool operator==(const Target&) const = default;
};

// Approval headings, in their order.
enum class ApprovalGroup : std::uint8_t { navigate, text, shortcut, open };
inline constexpr std::array<std::string_view, 4> kApprovalGroupNames = {"navigate", "text", "shortcut", "open"};
inline std::span<const std::string_view> enum_names(ApprovalGroup) { return kApprovalGroupNames; }

// The heading a step falls under; `move`, `copy` and `wait` fall under none.
std::optional<ApprovalGroup> group_of(const Step& step);

// The distinct headings of a batch's steps, in heading order.
std::vector<ApprovalGroup> groups(const Batch& batch);

// One approval a batch needs; `target` is absent when the driver cannot tell what a step acts on.
struct Need {
  std::optional<Target> target;
  ApprovalGroup group = ApprovalGroup::navigate;
  std::string label;
  bool operator==(const Need&) const = default;
};

// What an observation carries.
enum class Include : std::uint8_t { auto_, both, controls, screenshot };
inline constexpr std::array<std::string_view, 4> kIncludeNames = {"auto", "both", "controls", "screenshot"};
inline std::span<const std::string_view> enum_names(Include) { return kIncludeNames; }

struct ObserveRequest {
  Include include = Include::auto_;
  std::optional<std::string> window;
  std::optional<std::string> find;
  std::optional<std::string> read;
  std::optional<std::string> more;
  std::optional<Rect> region;
  bool operator==(const ObserveRequest&) const = default;
};

Result<Target> decode_target(const json::Value& value);
json::Value encode_target(const Target& target);
// A need with all three members: `target`, `group`, `label`; other members are passed over.
Result<Need> decode_need(const json::Value& value);
json::Value encode_need(const Need& need);
Result<ObserveRequest> decode_observe_request(const json::Value& value);

}  // namespace kovra::tools_common::surface

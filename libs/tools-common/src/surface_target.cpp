// Targets, approval headings, needs and observe requests.

#include "kovra/tools_common/surface_target.hpp"

#include <algorithm>

#include "kovra/tools_common/surface_target_codecs.hpp"
#include "kovra/tools_common/web_url.hpp"

namespace kovra::tools_common::surface {

// Turns http and https URLs into origin targets, sorts steps into approval groups, and passes
// targets, needs and observe requests to and from JSON. Other schemes, and URLs that do not parse,
// yield nullopt and no error text. group_of places one step, and groups applies it across a batch
// to get the distinct headings in enum order.
std::optional<Target> Target::origin(std::string_view url) {
  auto parsed = web::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  auto origin = parsed->origin();
  if (!origin) return std::nullopt;
  return Target{TargetKind::origin, std::move(*origin)};
}

std::optional<std::pair<Target, std::string>> Target::site(std::string_view url) {
  auto parsed = web::parse(url);
  // The host is checked here because it is moved into the result below. origin() parses the same
  // text again and adds the http and https rule.
  if (!parsed || !parsed->host) return std::nullopt;
  auto target = origin(url);
  if (!target) return std::nullopt;
  return std::make_pair(std::move(*target), std::move(*parsed->host));
}

std::optional<ApprovalGroup> group_of(const Step& step) {
  switch (step.kind()) {
    case StepKind::press:
    case StepKind::select:
    case StepKind::toggle:
    case StepKind::focus_window:
    case StepKind::click:
    case StepKind::double_click:
    case StepKind::right_click:
    case StepKind::drag:
    case StepKind::scroll:
    case StepKind::select_tab:
    case StepKind::close_tab:
    case StepKind::back:
      return ApprovalGroup::navigate;
    case StepKind::set_text:
    case StepKind::type:
    case StepKind::paste:
      return ApprovalGroup::text;
    case StepKind::key:
      return ApprovalGroup::shortcut;
    case StepKind::open:
    case StepKind::navigate:
    case StepKind::new_tab:
      return ApprovalGroup::open;
    // These steps belong to no group, so a batch made up only of them gives an empty list from
    // groups().
    case StepKind::move:
    case StepKind::copy:
    case StepKind::wait:
      break;
  }
  return std::nullopt;
}

std::vector<ApprovalGroup> groups(const Batch& batch) {
  std::vector<ApprovalGroup> out;
  for (const auto& step : batch.steps) {
    if (auto group = group_of(step)) out.push_back(*group);
  }
  // std::unique drops only adjacent repeats, so the sort must come first: press, key, click gives
  // navigate, shortcut, navigate and ends as two entries.
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Target> decode_target(const json::Value& value) { return json::read_value<Target>(value); }
json::Value encode_target(const Target& target) { return json::to_json_value(target); }
Result<Need> decode_need(const json::Value& value) { return json::read_value<Need>(value); }
json::Value encode_need(const Need& need) { return json::to_json_value(need); }
Result<ObserveRequest> decode_observe_request(const json::Value& value) {
  return json::read_value<ObserveRequest>(value);
}

}  // namespace kovra::tools_common::surface

#pragma once
// What the browser tool reads off a step and a page snapshot without asking the browser: the
// browser action the task policy checks for each step, the site each step of a batch acts on (for
// approvals), the snapshot's tabs as window records, and the name of a control.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_driver.hpp"

namespace kovra::tools_browser::surface {

using tools_common::surface::LabelledTarget;
using tools_common::surface::Step;

// The policy's action name of each step, in order.
std::vector<std::string> action_names(const std::vector<Step>& steps);

// The site of an address (its origin, labelled with its host); none without a host.
std::optional<LabelledTarget> site_of(std::string_view url);

// One site or none per step, each step's site following the navigations before it.
std::vector<std::optional<LabelledTarget>> step_sites(const json::Value* snapshot, const std::vector<Step>& steps);

std::vector<tools_common::surface::Window> tab_windows(const json::Value* snapshot);

// The first element of the snapshot whose `ref` is `id`.
const json::Value* element(const json::Value& snapshot, std::string_view id);

// The `text` of that element, untrimmed.
std::optional<std::string> control_name(const json::Value* snapshot, std::string_view id);

// A member of a snapshot as text; none when absent or not a string.
const json::String* text_member(const json::Value& value, std::string_view name);

// A member of a snapshot; null when absent or when the snapshot is not an object.
const json::Value& member_or_null(const json::Value& value, std::string_view name);

}  // namespace kovra::tools_browser::surface

#pragma once
// Small readers of what the relay sends: the error code of a refused request, and the devices of
// a controllers_joined frame.

#include <optional>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::remote_relay {

// The relay's code in `detail` (the member of a failed reply; null when there was none): its
// string `code` when that reads "remote_" or "device_" followed by 1 to 80 of [a-z_]; else nothing.
std::optional<std::string> relay_error_code(const json::Value& detail);

// An object with a string `name` and an `id` of exactly 36 hexadecimal digits or hyphens.
bool is_controller_item(const json::Value& item);

struct ControllerItem {
  std::string id;
  std::string name;
  std::string platform;  // "" when the item's platform is not a string
};

inline constexpr std::size_t kMaxControllers = 20;

// The well-formed items of `items` in order, at most kMaxControllers; nothing when it is not an array.
std::vector<ControllerItem> joined_controllers(const json::Value& items);

// {"id","name","platform"} in that order.
json::Object to_json(const ControllerItem& item);

}  // namespace kovra::remote_relay

// The readers of refused relay replies and of controllers_joined items.

#include "kovra/remote_relay/relay_replies.hpp"

#include "kovra/remote_relay/contract.hpp"

namespace kovra::remote_relay {
namespace {

// Picks the error code out of a refused reply's detail and turns a JSON array of controllers into
// ControllerItem values. Both readers check the shape first and copy the strings out, so their
// results do not refer to the JSON. Input of the wrong shape gives no code, an empty list or a
// skipped item rather than an error.
constexpr std::size_t kPrefixSize = 6;
constexpr std::size_t kMaxTail = 80;

bool is_code_tail(std::string_view tail) {
  if (tail.empty() || tail.size() > kMaxTail) return false;
  for (const char c : tail) {
    if (!(c >= 'a' && c <= 'z') && c != '_') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> relay_error_code(const json::Value& detail) {
  const auto* code = json::member(detail, "code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  const std::string_view text = code->get_string();
  // Both accepted prefixes have six letters, so the first underscore must stand at index 6, which
  // also keeps the substr calls below in range. "remote_busy" leaves the tail "busy"; "remote_"
  // leaves an empty tail, which is refused.
  if (text.find('_') != kPrefixSize) return std::nullopt;
  const auto prefix = text.substr(0, kPrefixSize);
  if (prefix != "remote" && prefix != "device") return std::nullopt;
  if (!is_code_tail(text.substr(kPrefixSize + 1))) return std::nullopt;
  return std::string(text);
}

bool is_controller_item(const json::Value& item) {
  const auto* name = json::member(item, "name");
  const auto* id = json::member(item, "id");
  return name != nullptr && name->is_string() && id != nullptr && id->is_string() &&
         is_remote_id(id->get_string());
}

std::vector<ControllerItem> joined_controllers(const json::Value& items) {
  std::vector<ControllerItem> out;
  const auto* array = items.if_array();
  if (array == nullptr) return out;
  for (const auto& item : *array) {
    // The cap counts accepted items, so malformed ones take no place.
    if (out.size() == kMaxControllers) break;
    if (!is_controller_item(item)) continue;
    const auto& object = item.get_object();
    // Unlike id and name, which is_controller_item has already checked, platform is optional:
    // absent or not a string, it becomes an empty string.
    const auto* platform = object.if_contains("platform");
    out.push_back(ControllerItem{std::string(object.at("id").get_string()),
                                 std::string(object.at("name").get_string()),
                                 platform != nullptr && platform->is_string() ? std::string(platform->get_string())
                                                                              : std::string()});
  }
  return out;
}

json::Object to_json(const ControllerItem& item) {
  json::Object out;
  out["id"] = item.id;
  out["name"] = item.name;
  out["platform"] = item.platform;
  return out;
}

}  // namespace kovra::remote_relay

// The device layer's own records.

#include "kovra/runtime/device_tools/device_records.hpp"

#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"

namespace kovra::json {

template <>
struct Codec<runtime::device_tools::DeviceToolsProfile> : Record<runtime::device_tools::DeviceToolsProfile> {
  using T = runtime::device_tools::DeviceToolsProfile;
  static constexpr std::string_view name = "DeviceToolsProfile";
  static constexpr auto fields() {
    return std::make_tuple(required("actor", &T::actor), required("host", &T::host),
                           required("generation", &T::generation), required("grant", &T::grant));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::device_tools {
namespace {

constexpr std::string_view kSessionEndedTitle = "Quyền điều khiển đã kết thúc";
constexpr std::string_view kSessionEndedMessage =
    "Phiên điều khiển không còn hiệu lực. Các công cụ khác vẫn có thể tiếp tục.";
constexpr std::string_view kSessionEndedDetail =
    "Phiên điều khiển đã bị thu hồi, mất kết nối hoặc máy đã khóa; không mở lại yêu cầu quyền trong tác vụ hiện tại.";

}  // namespace

std::string profile_text(const DeviceToolsProfile& profile) { return json::to_text(profile); }

Result<DeviceToolsProfile> read_profile(std::string_view text) { return json::read_text<DeviceToolsProfile>(text); }

Result<agent_types::ToolDefinition> read_tool_definition(const json::Value& tool) {
  return json::read_value<agent_types::ToolDefinition>(tool);
}

Error session_ended_error() {
  auto params = std::make_shared<json::Object>();
  (*params)["code"] = kSessionEnded;
  (*params)["source"] = "desktop";
  (*params)["title"] = kSessionEndedTitle;
  (*params)["message"] = kSessionEndedMessage;
  (*params)["detail"] = kSessionEndedDetail;
  return Error(std::string(kSessionEnded), std::string(kSessionEndedMessage), std::move(params));
}

std::string session_ended_text() {
  return std::string(kSessionEndedTitle) + ": " + std::string(kSessionEndedDetail);
}

}  // namespace kovra::runtime::device_tools

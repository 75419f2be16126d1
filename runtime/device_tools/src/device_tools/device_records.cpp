// The device layer's own records.

#include "kovra/runtime/device_tools/device_records.hpp"

#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/computer/device_capabilities.hpp"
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

std::string profile_text(const DeviceToolsProfile& profile) { return json::to_text(profile); }

Result<DeviceToolsProfile> read_profile(std::string_view text) { return json::read_text<DeviceToolsProfile>(text); }

Result<agent_types::ToolDefinition> read_tool_definition(const json::Value& tool) {
  return json::read_value<agent_types::ToolDefinition>(tool);
}

// The texts are the desktop's own ended-session failure; the device record carries its code and
// message among the details too, as the remote side reads them from there.
Error session_ended_error() {
  const Error ended = computer::session_ended();
  json::Object params;
  params["code"] = ended.code;
  params["source"] = "desktop";
  params["title"] = ended.params->at("title");
  params["message"] = ended.message;
  params["detail"] = ended.params->at("detail");
  return Error::coded(Error::Code::read(ended.code), ended.message, std::move(params));
}

std::string session_ended_text() {
  const Error ended = computer::session_ended();
  return std::string(ended.params->at("title").as_string()) + ": " +
         std::string(ended.params->at("detail").as_string());
}

}  // namespace kovra::runtime::device_tools

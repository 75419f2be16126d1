// Computer readiness of delegated computer calls, and whether this machine can lend its desktop.

#include "kovra/runtime/device_tools/computer_readiness.hpp"

#include "kovra/runtime/computer/screen_consent.hpp"
#include "kovra/tools_computer/native.hpp"

namespace kovra::runtime::device_tools {

bool native_available() { return tools_computer::Native::available(); }

bool status_connected(const json::Value& status) { return computer::is_connected(status); }

}  // namespace kovra::runtime::device_tools

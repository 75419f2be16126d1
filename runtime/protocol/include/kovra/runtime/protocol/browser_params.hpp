#pragma once
// The params records of the browser connection and of the runtime's processes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

// Which browser the browser tool drives.
enum class BrowserMode : std::uint8_t { dedicated, extension, pane };
inline constexpr std::array<std::string_view, 3> kBrowserModeNames = {"dedicated", "extension", "pane"};
inline std::span<const std::string_view> enum_names(BrowserMode) { return kBrowserModeNames; }

// Which browser build.
enum class BrowserChannel : std::uint8_t { chromium, chrome };
inline constexpr std::array<std::string_view, 2> kBrowserChannelNames = {"chromium", "chrome"};
inline std::span<const std::string_view> enum_names(BrowserChannel) { return kBrowserChannelNames; }

struct BrowserConnectParams {
  BrowserMode mode;
  BrowserChannel channel;

  bool operator==(const BrowserConnectParams&) const = default;
};

struct ProcessStopParams {
  std::string id;

  bool operator==(const ProcessStopParams&) const = default;
};

struct ProcessLogParams {
  std::string id;
  std::optional<std::uint64_t> offset;

  bool operator==(const ProcessLogParams&) const = default;
};

}  // namespace kovra::runtime::protocol

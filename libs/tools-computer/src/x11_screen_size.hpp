#pragma once
// The size of the X screen, for an observation made while no display is shared; none without an
// X display.

#include <cstdint>
#include <optional>
#include <utility>

namespace kovra::tools_computer {

std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size();

}  // namespace kovra::tools_computer

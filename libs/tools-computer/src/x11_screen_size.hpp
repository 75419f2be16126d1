#pragma once
// Questions the desktop driver asks the X display itself: the size of the X screen, for an
// observation made while no display is shared, how long the person has left mouse and keyboard
// alone (the screen saver's idle time), and whether input can be sent at all (XTest). None (or
// false) without an X display or its extension.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace kovra::tools_computer {

std::optional<std::pair<std::uint32_t, std::uint32_t>> x11_screen_size();

std::optional<std::chrono::milliseconds> x11_idle_time();

bool x11_input_available();

}  // namespace kovra::tools_computer

#pragma once
// Whether this machine has a main display: an X display opens and RandR reports a monitor whose
// corner is at the origin. Xlib and RandR are opened on first use, so a runtime that never asks
// does not map them.

namespace kovra::tools_computer {

bool main_display_present();

}  // namespace kovra::tools_computer

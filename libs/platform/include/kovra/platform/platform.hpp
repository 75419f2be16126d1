#pragma once
// The services one helper process uses, from one back end: scripted (tests, and what Linux
// cannot produce) or the Linux one (X11 and AT-SPI 2).

#include "kovra/platform/access.hpp"
#include "kovra/platform/accessibility.hpp"
#include "kovra/platform/capabilities.hpp"
#include "kovra/platform/capture.hpp"
#include "kovra/platform/clock.hpp"
#include "kovra/platform/input.hpp"
#include "kovra/platform/processes.hpp"
#include "kovra/platform/run_loop.hpp"
#include "kovra/platform/screen.hpp"
#include "kovra/platform/windows.hpp"

namespace kovra::platform {

struct Platform {
  Clock& clock;
  RunLoop& run_loop;
  Screen& screen;
  Capture& capture;
  Windows& windows;
  Access& access;
  Accessibility& ax;
  Processes& processes;
  Input& input;
  Capabilities capabilities;
};

}  // namespace kovra::platform

#pragma once
// Whether this process may read other applications' accessibility trees on Linux: the session
// bus's accessibility bus launcher answers with an address. X11 has no per-application consent,
// so the facility answering is the grant. GIO is opened on first use, so the programs that never
// ask map none of it.

namespace kovra::platform {

bool accessibility_bus_answers();

}  // namespace kovra::platform

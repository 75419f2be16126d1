#pragma once
// The system-call filter of a confined process without the network, shared by every sandbox the
// platform layer starts: bubblewrap reads it from a descriptor (`--seccomp FD`).

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::platform {

// An in-memory file holding the filter program, positioned at its start.
Result<Fd> network_filter();

}  // namespace kovra::platform

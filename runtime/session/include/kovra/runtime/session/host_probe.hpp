#pragma once
// The machine a run's grant is described against.

#include "kovra/tools_common/permissions.hpp"

namespace kovra::runtime::session {

// What a run's grant may use on this machine, probed at the call: the shell sandbox, the X display
// and the account's login shell. The answers are fixed from then on, so that describing a grant
// touches nothing outside the caller's memory; the probes themselves may block on the X server.
tools_common::permissions::Host run_environment();

}  // namespace kovra::runtime::session

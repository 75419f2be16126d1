#pragma once
// The system-call filters of confined processes, as bubblewrap reads them from a descriptor
// (`--seccomp FD`): one for a command without the network, one stricter for a Studio core.

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::platform {

// An in-memory file holding the filter of a command without the network, positioned at its start:
// sockets of the Unix family refused, the x32 table refused, other architectures fatal.
Result<Fd> network_filter();

// The same for a Studio core, which needs no socket of any family and none of the kernel's
// interfaces for tracing, namespaces, mounts, keys, BPF, io_uring, userfaultfd, performance
// counters, modules or a new kernel. Each is refused with an error, never by killing the core.
Result<Fd> core_filter();

}  // namespace kovra::platform

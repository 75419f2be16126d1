// The address sanitizer's settings for the worker, read by the sanitizer itself.

#include <sys/prctl.h>

#include "sanitizer_settings.hpp"

#define KOVRA_WORKER_TEXT(x) #x
#define KOVRA_WORKER_EXPANDED(x) KOVRA_WORKER_TEXT(x)

extern "C" {

// A block the data-size limit refuses fails as in a plain build, with the engine's out-of-memory,
// rather than ending the process with the sanitizer's report.
const char* __asan_default_options() {  // NOLINT
  return "allocator_may_return_null=1:quarantine_size_mb=" KOVRA_WORKER_EXPANDED(KOVRA_WORKER_QUARANTINE_MIB);
}

// The leak check stops the process's threads with ptrace, which the core sandbox's system-call
// filter refuses: under a filter the check is skipped rather than failing the worker's exit.
int __lsan_is_turned_off() {  // NOLINT
  return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2 ? 1 : 0;
}

}  // extern "C"

#pragma once
// The capture helper's main loop: writes the greeting, then takes the runtime's requests one at a
// time from the reader thread and answers each before the next. A normal end is status 0; an
// error is reported as "Error: <text>" with status 1.

#include <memory>

#include "kovra/base/result.hpp"
#include "kovra/capture_wire/byte_stream.hpp"
#include "kovra/platform/platform.hpp"

namespace kovra::capture_helper {

// Runs on the platform's main thread. The reader thread takes `in` and is never joined.
Result<void> run(platform::Platform& platform, std::unique_ptr<capture_wire::ByteSource> in,
                 capture_wire::ByteSink& out);

// The program's exit status for run's outcome, with the report written to `err` on failure.
int exit_status(const Result<void>& outcome, int err_fd);

}  // namespace kovra::capture_helper

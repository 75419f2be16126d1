#pragma once
// The capture helper child and its pipes, shared by the session and the watcher thread that ends
// the helper once the session's token fires. Reads and writes wait with deadlines and give up as
// soon as the token fires.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_computer/capture_client.hpp"

namespace kovra::tools_computer {

using Deadline = std::chrono::steady_clock::time_point;

struct CaptureSession::Channel {
  async::CancellationToken token;
  Fd wake;  // an eventfd that becomes readable for good once the token fired
  async::CancelRegistration wake_on_cancel;
  std::timed_mutex pipes_lock;
  Fd in;   // the helper's stdin, guarded by pipes_lock
  Fd out;  // the helper's stdout, guarded by pipes_lock
  std::string buffered;
  pid_t pid = -1;
  Fd pidfd;

  // Starts the helper with piped stdin and stdout and stderr on /dev/null, then the watcher.
  static Result<std::shared_ptr<Channel>> spawn(const std::string& program, const std::vector<std::string>& environment,
                                                ClientTimes times);

  // Under pipes_lock.
  Result<void> write_all(std::string_view bytes, Deadline deadline);
  Result<json::Value> read_header(Deadline deadline);
  Result<void> read_raw(std::uint8_t* out, std::size_t count, Deadline deadline);

 private:
  // Until the helper's output can be read. What the helper wrote before it ended (its end of
  // output included) comes first: a reply cut short is a broken reply, and only with nothing left
  // to read does the session report that it ended.
  Result<void> await_output(Deadline deadline);
  // Waits for more output; the error says why none came.
  Result<void> fill(Deadline deadline);
};

Error deadline_elapsed();

}  // namespace kovra::tools_computer

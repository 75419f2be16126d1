#pragma once
// The `--computer-host` mode: the program lends this machine's computer session and desktop driver
// to the process that started it. Requests come as JSON lines on one descriptor and replies leave
// as JSON lines on another; each request runs as its own task, so replies may leave out of order.
// The mode keeps nothing on disk: no data directory, database or log.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::computer {

inline constexpr std::uint32_t kHostProtocol = 2;
// No legitimate request comes near this; a longer line is read to its end and dropped.
inline constexpr std::size_t kHostLineLimit = 64u * 1024u * 1024u;

inline constexpr std::string_view kHelloFirst = "computer host: hello first";

struct HostOptions {
  int input = 0;
  int output = 1;
  // Whether this process may control the computer; asked before the first driver call.
  std::function<bool()> trusted;
};

// Serves until the end of input, then ends what still runs, ends the screen sharing and waits for
// the last reply to be written. Fails when the input cannot be read (then at once, leaving tasks
// as they are) or when the output could not be written.
Result<void> serve_host(async::Runtime& runtime, HostOptions options);

// The `error` member of a failed reply: the failure's text and, for the failures a person can mend
// in the system's settings or the picker, their code as `setup`.
json::Value host_failure(const Error& error);

}  // namespace kovra::runtime::computer

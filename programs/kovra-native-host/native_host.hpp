#pragma once
// The pieces of the native messaging host: the start (arguments, descriptor, connection and
// handshake with the runtime) and the relay between the browser's native messages on the standard
// streams and the runtime's newline-delimited JSON on the loopback connection.

#include <cstddef>
#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"
#include "kovra/base/result.hpp"

namespace kovra::native_host {

// Largest native message read from the browser, and largest line read from the runtime (its line
// feed included).
inline constexpr std::size_t kMaxMessage = 1'048'576;
inline constexpr std::size_t kMaxDescriptor = 16'384;
inline constexpr std::size_t kMaxWelcome = 4096;

// A connection to the runtime with the bytes already read from it but not yet consumed.
struct Link {
  Fd socket;
  std::string pending;
  bool offers_readiness = false;
};

// Checks the arguments (after the program's name), reads the descriptor, connects and completes
// the hello/welcome exchange. A failure's message is the line the program prints.
Result<Link> start(int argc, char** argv);

// Writes the announcement messages to standard output, then relays until one direction ends.
// Returns once relaying is over; the caller ends the process.
void relay(Link& link, const std::string& readiness_id);

// One native message: the length in native byte order, then the bytes.
bool write_message(int fd, std::string_view json_text);

}  // namespace kovra::native_host

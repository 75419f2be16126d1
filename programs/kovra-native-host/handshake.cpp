// Start of the native host: what the browser registration put on the command line, the runtime's
// descriptor, the loopback connection and the hello/welcome exchange.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "kovra/base/json.hpp"
#include "kovra/base/unicode.hpp"
#include "native_host.hpp"

namespace kovra::native_host {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the native host from its command line to an open Link: arguments, descriptor file, origin
// check, port, loopback connection, then one hello line out and one welcome line back. start runs
// these steps in that order and stops at the first error, so nothing is sent for an origin the
// descriptor does not list. The helpers keep no state of their own; what must outlive the
// handshake, including bytes read past the welcome, travels in the Link.
constexpr std::string_view kFailure = "native_host";

struct Arguments {
  std::string descriptor;
  std::string origin;
};

// Expects "--descriptor", the path and the origin in that order, and ignores further arguments. A
// lone origin in argv[1] therefore yields the registration message, not a missing-argument one.
Result<Arguments> read_arguments(int argc, char** argv) {
  if (argc < 2) return Error::coded(kFailure, "Missing browser origin.");
  if (std::string_view(argv[1]) != "--descriptor") {
    return Error::coded(kFailure, "Native host must be registered by Kovra Desktop.");
  }
  if (argc < 3) return Error::coded(kFailure, "Missing descriptor.");
  if (argc < 4) return Error::coded(kFailure, "Missing browser origin.");
  Arguments out{argv[2], argv[3]};
  // The empty test must come first, since front() on an empty string is undefined.
  if (out.descriptor.empty() || out.descriptor.front() != '/') {
    return Error::coded(kFailure, "Descriptor must be absolute.");
  }
  // The origin is later written into the JSON hello, which has to be valid UTF-8.
  if (!unicode::is_valid_utf8(out.origin)) return Error::coded(kFailure, "Invalid browser origin.");
  return out;
}

Result<json::Value> read_descriptor(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fd::os_error(errno);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxDescriptor) return Error::coded(kFailure, "Descriptor too large.");
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fd::os_error(errno);
  // A file that grew since the size check is read only as far as the bound allows.
  KOVRA_TRY(auto text, fd::read_up_to(file.get(), kMaxDescriptor + 1));
  // One byte more than the limit was requested, so a file of exactly kMaxDescriptor bytes passes
  // and a longer one is noticed instead of being cut short and parsed.
  if (text.size() > kMaxDescriptor) return Error::coded(kFailure, "Descriptor too large.");
  return json::parse(text);
}

// The origin must equal an entry byte for byte, so a trailing slash on one side makes them differ.
// A missing, empty or non-array list allows nobody.
bool allows(const json::Value& descriptor, std::string_view origin) {
  const auto* object = descriptor.if_object();
  const json::Value* origins = object != nullptr ? object->if_contains("allowed_origins") : nullptr;
  if (origins == nullptr || !origins->is_array()) return false;
  for (const auto& entry : origins->get_array()) {
    if (entry.is_string() && std::string_view(entry.get_string()) == origin) return true;
  }
  return false;
}

// Requires an object, which start has checked. The number may be held as signed or unsigned; 0,
// 65536, negative values and strings all give no port.
std::optional<std::uint16_t> port_of(const json::Value& descriptor) {
  const json::Value* port = descriptor.as_object().if_contains("port");
  if (port == nullptr) return std::nullopt;
  std::uint64_t number = 0;
  if (port->is_uint64()) {
    number = port->get_uint64();
  } else if (port->is_int64() && port->get_int64() >= 0) {
    number = static_cast<std::uint64_t>(port->get_int64());
  } else {
    return std::nullopt;
  }
  if (number < 1 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

Result<Fd> connect_loopback(std::uint16_t port) {
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fd::os_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return fd::os_error(errno);
  }
  return socket;
}

// The welcome line, read under the deadline; bytes after it stay in `link.pending`.
Result<std::string> read_welcome(Link& link) {
  // Set once for the whole read, so a peer that sends a byte now and then cannot extend the five
  // seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::string& buffer = link.pending;
  for (;;) {
    const auto end = buffer.find('\n');
    // Tested before the size check below, so a short welcome is accepted even when the same read
    // brought in much data after it. The line with its newline takes at most kMaxWelcome bytes.
    if (end != std::string::npos && end < kMaxWelcome) {
      std::string line = buffer.substr(0, end + 1);
      buffer.erase(0, end + 1);
      return line;
    }
    if (buffer.size() > kMaxWelcome) return Error::coded(kFailure, "Invalid handshake.");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remainder is cut to whole milliseconds, so less than one counts as elapsed.
    if (left <= 0) return Error::coded(kFailure, "deadline has elapsed");
    pollfd waiting{link.socket.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return fd::os_error(errno);
    // A timeout or an interrupted poll goes round again, where the deadline check decides.
    if (ready <= 0) continue;
    char chunk[8192];
    const ssize_t got = ::read(link.socket.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fd::os_error(errno);
    }
    if (got == 0) {
      // The runtime refuses by closing; an unterminated last line still counts as the line.
      if (buffer.empty()) return Error::coded(kFailure, "Invalid handshake.");
      if (buffer.size() > kMaxWelcome) return Error::coded(kFailure, "Invalid handshake.");
      return std::exchange(buffer, std::string());
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

// A welcome without the capability list is still valid; it only turns the feature off.
bool offers_readiness(const json::Object& welcome) {
  const json::Value* capabilities = welcome.if_contains("capabilities");
  if (capabilities == nullptr || !capabilities->is_array()) return false;
  for (const auto& entry : capabilities->get_array()) {
    if (entry.is_string() && entry.get_string() == "readiness_events_v1") return true;
  }
  return false;
}

}  // namespace

Result<Link> start(int argc, char** argv) {
  KOVRA_TRY(auto arguments, read_arguments(argc, argv));
  KOVRA_TRY(auto descriptor, read_descriptor(arguments.descriptor));
  // The object test also protects the as_object calls further on.
  if (!descriptor.is_object() || !allows(descriptor, arguments.origin)) {
    return Error::coded(kFailure, "Browser extension not allowed.");
  }
  const auto port = port_of(descriptor);
  if (!port) return Error::coded(kFailure, "Invalid port.");
  Link link;
  KOVRA_TRY(link.socket, connect_loopback(*port));

  json::Object hello;
  const json::Value* token = descriptor.as_object().if_contains("token");
  // A missing token is sent as null, leaving the refusal to the runtime.
  hello["token"] = token != nullptr ? *token : json::Value(nullptr);
  hello["origin"] = arguments.origin;
  KOVRA_TRY_VOID(fd::write_all(link.socket.get(), json::to_string(hello) + "\n"));

  KOVRA_TRY(auto line, read_welcome(link));
  KOVRA_TRY(auto welcome, json::parse(line));
  const auto* object = welcome.if_object();
  const json::Value* connected = object != nullptr ? object->if_contains("connected") : nullptr;
  // Only a boolean true counts as accepted; "true" as a string or 1 is a rejection. Past this test
  // `object` cannot be null.
  if (connected == nullptr || !connected->is_bool() || !connected->get_bool()) {
    return Error::coded(kFailure, "Desktop rejected connection.");
  }
  link.offers_readiness = offers_readiness(*object);
  // link.pending may already hold bytes that followed the welcome, so the caller must use them up
  // before reading the socket.
  return link;
}

}  // namespace kovra::native_host

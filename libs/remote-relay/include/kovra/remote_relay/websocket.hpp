#pragma once
// The host session's WebSocket to the relay: `ws` over plain TCP, `wss` over TLS that is always
// verified (the system trust store, the host name or IP literal, SNI for names, TLS 1.2 or later).
// The socket splits into one reader and one writer that may run at the same time; a close counts
// as a write, so only the writer closes. Every message is a whole text message.
//
// Keep-alive: the handshake must end within its limit, and a socket on which nothing arrives for
// the idle limit (pings go out at half of it, and any peer answers them) counts as lost, so a
// half-open socket is noticed.
//
// Failures carry the code "remote_unreachable" and, as their message, the cause (OpenSSL's reason
// for a TLS failure, Beast's for the rest): the cause is for the log only, never for a reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::remote_relay {

// Where a socket goes: the parts of a parsed `ws` or `wss` URL.
struct SocketTarget {
  bool tls = false;      // wss
  std::string host;      // as serialised by the URL parser; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  std::string resource;  // path and query, as the URL holds them; "/" when empty
};

struct SocketLimits {
  std::chrono::milliseconds handshake{30000};  // TCP, TLS and the WebSocket upgrade together
  std::chrono::milliseconds idle{60000};       // silence that ends the socket; pings at half
  std::size_t read_message_max = 16u * 1024u * 1024u;
};

struct SocketMessage {
  bool text = true;  // false for a binary message, which the session ignores
  std::string data;
};

namespace detail {
struct SocketCore;  // the Beast stream on its strand; defined in websocket.cpp
}

// The read half. read() answers the next whole message; a failure when the socket ended: the
// code "remote_socket_closed" when the peer closed it, else "remote_unreachable" (an idle
// time-out, a reset, a message over read_message_max). One read at a time.
class SocketReader {
 public:
  SocketReader() = default;
  async::Task<Result<SocketMessage>> read() const;

 private:
  friend struct SocketOpener;
  explicit SocketReader(std::shared_ptr<detail::SocketCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SocketCore> core_;
};

// The write half. One write at a time; close() sends a WebSocket close and ends the socket (its
// failure is not reported: the socket is gone either way).
class SocketWriter {
 public:
  SocketWriter() = default;
  async::Task<Result<void>> write(std::string text) const;
  async::Task<void> close() const;

 private:
  friend struct SocketOpener;
  explicit SocketWriter(std::shared_ptr<detail::SocketCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SocketCore> core_;
};

struct SocketHalves {
  SocketReader reader;
  SocketWriter writer;
};

// Opens the socket on the caller's executor: connect, TLS for wss, the WebSocket upgrade with no
// headers beyond the handshake's own. "remote_unreachable" on any failure, the cause as message.
async::Task<Result<SocketHalves>> connect_socket(SocketTarget target, SocketLimits limits = {});

}  // namespace kovra::remote_relay

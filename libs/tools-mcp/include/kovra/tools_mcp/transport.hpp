#pragma once
// The wire under an MCP client session: whole JSON-RPC messages out, whole messages in. A
// transport delivers what it receives to the callbacks it was started with, on a thread of its
// own, and ends the connection (killing a child server) when closed or dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::tools_mcp {

// The largest message taken from a streamable-HTTP server; a longer one ends the connection.
inline constexpr std::size_t kMaxMessageBytes = 4194304;
// The largest line taken from a standard-stream server. A Studio core's outside request may carry
// a 4 MiB body, which JSON escaping can make six times longer, and 32 headers of 8 KiB: a limit of
// 4 MiB would end the core's connection for a request the runtime must accept.
inline constexpr std::size_t kMaxStdioMessageBytes = std::size_t{32} << 20;

// The failure of a send whose message the peer cannot have seen (nothing of it left, or the
// connection ended before the peer read any of it): a request that fails this way was never made.
// Recognised by its type; any other send failure may have left part of the message with the peer.
Error not_sent(std::string_view why);
bool is_not_sent(const Error& error);

// Where a message begins among the bytes a connection has sent: the count of bytes sent before it.
using SendMark = std::uint64_t;

struct TransportCallbacks {
  std::function<void(json::Value message)> message;
  std::function<void()> ended;  // once, after the last message
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Starts delivering; called once, before the first send.
  virtual void start(TransportCallbacks callbacks) = 0;
  // Sends one message; answers where it began. Fails when the connection is closed or the peer
  // stopped reading; with `not_sent` when the peer cannot have seen the message. A transport that
  // cannot tell what its peer read answers any mark.
  virtual Result<SendMark> send(const json::Value& message) = 0;
  // Whether the peer read none of what was sent from `mark` on, once the connection has ended: a
  // request sent there never reached the peer, though it left. False while the connection is
  // open, and wherever the transport cannot tell.
  virtual bool unread_since(SendMark mark) const {
    (void)mark;
    return false;
  }
  // Ends the connection; later sends fail. Idempotent.
  virtual void close() = 0;
};

// A program to start as a stdio server.
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  // The whole environment of the child, in the order it was composed; a later name wins.
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts stdio servers.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<std::unique_ptr<Transport>> launch(const PreparedCommand& command) = 0;
};

// Spawns the program in its own process group with a cleared environment, stdin and stdout
// piped, stderr on /dev/null; the group is killed and the child reaped when the transport ends.
// A command whose program is the system sandbox (a Studio core's) is never run as it stands: the
// platform's core sandbox turns it into a confined launch, or refuses it and nothing starts.
class NativeProcessLauncher final : public ProcessLauncher {
 public:
  Result<std::unique_ptr<Transport>> launch(const PreparedCommand& command) override;
};

}  // namespace kovra::tools_mcp

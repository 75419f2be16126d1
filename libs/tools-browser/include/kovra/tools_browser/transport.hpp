#pragma once
// One framed JSON link to a browser back end (the extension's TCP connection through the native
// host, or the worker's standard streams): newline-delimited compact JSON both ways, one request
// in flight, readiness events turned into the link's readiness record. A link that lost track of
// a request (abandoned, answered with another id) or that ended is unusable for good: its owner
// drops it and waits for a new one.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools_browser/readiness.hpp"

namespace kovra::tools_browser {

namespace text {
inline constexpr std::string_view kInterrupted = "Browser transport interrupted; reconnect before continuing";
inline constexpr std::string_view kClosed = "Browser transport closed or invalid frame";
inline constexpr std::string_view kIdMismatch = "Browser response ID mismatch";
inline constexpr std::string_view kOperationFailed = "Browser operation failed";
}  // namespace text

// Longest line the frame reader takes, its line feed included.
inline constexpr std::size_t kMaxFrameLine = 1'999'999;
// Characters of a back end's failure message that are kept.
inline constexpr std::size_t kMaxFailureChars = 500;

class Transport {
 public:
  // Starts the frame reader on `reader` (which may be the same descriptor as `writer`, a socket);
  // `pending` holds bytes already read from it behind the handshake. Marks `readiness` connected.
  static std::unique_ptr<Transport> start(Fd writer, Fd reader, std::string pending, ReadinessCache readiness);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its reply's result. When `abandon` is cancelled while the reply is awaited,
  // the request fails with `abandoned_text` and the link stays out of sync.
  async::Task<Result<json::Value>> request(std::string method, json::Value params, async::CancellationToken abandon,
                                           std::string abandoned_text);

  bool alive() const;
  bool in_sync() const { return in_sync_; }
  std::uint64_t session_generation() const { return generation_; }
  // Completes when the link has ended, or answers false once `deadline` passed on `clock`.
  async::Task<bool> closed(std::shared_ptr<const async::Clock> clock, async::Instant deadline) const;

  struct State;

 private:
  Transport() = default;
  std::shared_ptr<State> state_;
  Fd writer_;
  std::uint64_t generation_ = 0;
  bool in_sync_ = true;
};

// The compact text of a value and its line feed.
std::string frame_line(const json::Value& value);

}  // namespace kovra::tools_browser

#pragma once
// The hand-over from the reader thread to the main thread: at most one request waits; the reader
// blocks while it does; the main thread polls without blocking and sees the channel closed only
// after the waiting request has been taken.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <variant>

#include "kovra/capture_wire/intake.hpp"

namespace kovra::capture_helper {

struct ChannelEmpty {};
struct ChannelClosed {};
using Polled = std::variant<capture_wire::PipeRequest, ChannelEmpty, ChannelClosed>;

class RequestChannel {
 public:
  // Blocks while a request waits; false when the receiver is gone.
  bool send(capture_wire::PipeRequest request);
  // The sender is done: no more requests come.
  void close_sender();
  // The receiver is done: a blocked or later send fails.
  void close_receiver();
  Polled poll();

 private:
  std::mutex mu_;
  std::condition_variable taken_;
  std::optional<capture_wire::PipeRequest> slot_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace kovra::capture_helper

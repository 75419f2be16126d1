// The capacity-one request channel.

#include "kovra/capture_helper/request_channel.hpp"

namespace kovra::capture_helper {

// Passes requests between threads through a single slot guarded by one mutex. send waits while the
// slot is full, whereas poll returns at once if it is empty. Closing the receiver drops a waiting
// request and wakes blocked senders, whose send then returns false.
bool RequestChannel::send(capture_wire::PipeRequest request) {
  std::unique_lock lock(mu_);
  taken_.wait(lock, [&] { return !slot_.has_value() || receiver_closed_; });
  if (receiver_closed_) return false;
  slot_ = std::move(request);
  return true;
}

void RequestChannel::close_sender() {
  std::lock_guard lock(mu_);
  sender_closed_ = true;
}

void RequestChannel::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  slot_.reset();
  taken_.notify_all();
}

Polled RequestChannel::poll() {
  std::lock_guard lock(mu_);
  // Looked at before sender_closed_, so a request sent before the close is still delivered.
  if (slot_) {
    Polled out = std::move(*slot_);
    slot_.reset();
    taken_.notify_all();
    return out;
  }
  if (sender_closed_) return ChannelClosed{};
  return ChannelEmpty{};
}

}  // namespace kovra::capture_helper

// The sign-in outcome channel.

#include "kovra/runtime/studios/authorization_outcome.hpp"

#include <utility>

namespace kovra::runtime::studios {

// Hands one sign-in result to a receiver: the first send stores it and then signals, later sends
// are ignored, and receive gives nullopt when its wait reports false.
void AuthorizationOutcome::send(Result<json::Value> outcome) {
  {
    std::lock_guard held(lock_);
    if (sent_) return;
    sent_ = true;
    value_.emplace(std::move(outcome));
  }
  ready_.notify();
}

async::Task<std::optional<Result<json::Value>>> AuthorizationOutcome::receive(async::CancellationToken token) {
  auto waiting = ready_.wait(token);
  if (!co_await std::move(waiting)) co_return std::nullopt;
  std::lock_guard held(lock_);
  co_return std::exchange(value_, std::nullopt);
}

}  // namespace kovra::runtime::studios

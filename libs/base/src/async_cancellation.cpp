#include "kovra/base/async/cancellation.hpp"

namespace kovra::async {

namespace {

// Carries a parent's cancellation to one child. Holds the child's stop state only (not the child
// token's State), so the link itself never keeps a child alive.
struct Forward {
  std::stop_source child;
  void operator()() const noexcept { child.request_stop(); }
};

}  // namespace

struct CancellationToken::State {
  std::stop_source source;
  // The registration with the parent; unregistered when this token's last handle goes.
  std::optional<std::stop_callback<Forward>> link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto state = std::make_shared<State>();
  // Cancels the child at once when the parent already is.
  state->link.emplace(state_->source.get_token(), Forward{state->source});
  return CancellationToken(std::move(state));
}

void CancellationToken::cancel() const noexcept { state_->source.request_stop(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const noexcept { return state_->source.get_token(); }

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  return CancelRegistration(
      std::make_unique<CancelRegistration::Callback>(state_->source.get_token(), std::move(callback)));
}

namespace {

// Awaitables start lazily, so the coroutine takes its own copy of the token rather than `this`.
Task<void> wait_cancelled(CancellationToken token) {
  detail::TokenSource source(token);
  detail::Wait wait;
  wait.arm(source);
  co_await wait.fired();
}

}  // namespace

Task<void> CancellationToken::cancelled() const { return wait_cancelled(*this); }

namespace detail {

void TokenSource::arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) {
  callback_.emplace(token_, Fire{waiter, index});
}

void TokenSource::disarm(const Waiter&) noexcept { callback_.reset(); }

}  // namespace detail
}  // namespace kovra::async

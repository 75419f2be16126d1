#pragma once
// Cancellation tokens: shared, cancelled once and for good, arranged in a tree.
//
// A token is a cheap handle to shared state; copies observe and cancel the same state. A child
// token is cancelled whenever its parent is (also when the parent already was when the child was
// made), while cancelling a child leaves the parent alone. A dropped child unregisters from its
// parent, so a long run that makes a child per call does not pile up registrations.
//
// Built on std::stop_source: callbacks run exactly once, on the thread that cancels (or at once on
// the registering thread when the token is already cancelled), and destroying a registration waits
// for its callback if that callback is running on another thread at that moment.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "kovra/base/async/wait.hpp"

namespace kovra::async {

// Keeps a callback registered with a token; destroying it unregisters the callback.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  bool active() const noexcept { return callback_ != nullptr; }

 private:
  friend class CancellationToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}
  std::unique_ptr<Callback> callback_;
};

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A new token that is cancelled when this one is.
  CancellationToken child() const;

  // Idempotent; runs the registered callbacks (of this token and its descendants) on this thread.
  void cancel() const noexcept;
  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once if it already is).
  Task<void> cancelled() const;

  // Runs `callback` once when the token is cancelled; at once, on this thread, if it already is.
  // The callback must not throw, must not block and must not destroy its own registration.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // For blocking code that polls: stop_requested() answers is_cancelled().
  std::stop_token stop_token() const noexcept;

  // True when both handles observe the same token.
  bool operator==(const CancellationToken& other) const noexcept { return state_ == other.state_; }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

namespace detail {

// A token as a wait source: fires when the token is cancelled.
class TokenSource final : public Source {
 public:
  explicit TokenSource(const CancellationToken& token) : token_(token.stop_token()) {}
  void arm(const std::shared_ptr<Waiter>& waiter, std::size_t index) override;
  void disarm(const Waiter& waiter) noexcept override;

 private:
  struct Fire {
    std::shared_ptr<Waiter> waiter;
    std::size_t index;
    void operator()() const noexcept { fire(*waiter, index); }
  };
  std::stop_token token_;
  std::optional<std::stop_callback<Fire>> callback_;
};

}  // namespace detail
}  // namespace kovra::async

#include "kovra/base/async/supervise.hpp"

namespace kovra::async {

OutputGate::Pass& OutputGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    if (state_) state_->leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutputGate::Pass::~Pass() {
  if (state_) state_->leave();
}

OutputGate::OutputGate() : state_(std::make_shared<detail::GateState>()) {}

std::optional<OutputGate::Pass> OutputGate::enter() const {
  if (!state_->enter()) return std::nullopt;
  return Pass(state_);
}

bool OutputGate::is_closed() const { return state_->is_closed(); }

void OutputGate::close() const { state_->close(); }

namespace {

Task<void> drain(std::shared_ptr<detail::GateState> state) {
  state->close();
  detail::Wait wait;
  wait.arm(state->drained());
  co_await wait.fired();
}

}  // namespace

Task<void> OutputGate::close_and_drain() const { return drain(state_); }

}  // namespace kovra::async

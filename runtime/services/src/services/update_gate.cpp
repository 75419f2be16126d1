// The update gate's permits.

#include "kovra/runtime/services/update_gate.hpp"

#include <thread>

namespace kovra::runtime::services {

UpdateGate::Permit& UpdateGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the permit held so far; overwriting `gate_` first would leave that gate counted
    // as held.
    release();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void UpdateGate::Permit::release() {
  if (gate_ == nullptr) return;
  std::lock_guard guard(gate_->lock_);
  // The flag alone tells the permit's kind, since neither kind is granted while the other is held.
  if (gate_->exclusive_) {
    gate_->exclusive_ = false;
  } else {
    --gate_->shared_;
  }
  gate_ = nullptr;
}

UpdateGate::Permit UpdateGate::shared() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (!exclusive_) {
        ++shared_;
        return Permit(this);
      }
    }
    // The guard's scope has ended, so the exclusive holder's `release()` can take the lock.
    std::this_thread::yield();
  }
}

UpdateGate::Permit UpdateGate::try_exclusive() {
  std::lock_guard guard(lock_);
  // Never waits: one shared permit is enough to get an empty permit back.
  if (exclusive_ || shared_ > 0) return Permit();
  exclusive_ = true;
  return Permit(this);
}

}  // namespace kovra::runtime::services

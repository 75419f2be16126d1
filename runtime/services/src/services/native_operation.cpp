// The slot of the desktop tool's operation in progress.

#include "kovra/runtime/services/native_operation.hpp"

namespace kovra::runtime::services {

NativeOperation::Running::Running(NativeOperation& slot, const async::CancellationToken& parent, std::string run_id)
    : slot_(slot), token_(parent.child()) {
  std::lock_guard guard(slot_.lock_);
  slot_.running_ = Slot{token_, std::move(run_id)};
}

NativeOperation::Running::~Running() {
  std::lock_guard guard(slot_.lock_);
  // A later operation's token stays; only this one's leaves with it.
  if (slot_.running_ && slot_.running_->token == token_) slot_.running_.reset();
}

bool NativeOperation::cancel(std::string_view run_id) {
  std::optional<Slot> taken;
  {
    std::lock_guard guard(lock_);
    if (!running_ || running_->run_id != run_id) return false;
    taken.swap(running_);
  }
  taken->token.cancel();
  return true;
}

}  // namespace kovra::runtime::services

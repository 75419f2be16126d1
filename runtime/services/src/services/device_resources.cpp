// Claims of device resources, all keys of a call at once, and the wait for them.

#include "kovra/runtime/services/device_resources.hpp"

#include "kovra/agent_core/invocation.hpp"

namespace kovra::runtime::services {

// Claims all the keys or none. The first loop only looks and the second only takes, both under one
// lock: when A is free and B belongs to another owner, the attempt returns B with its owner and A
// stays untouched.
DeviceResources::Attempt DeviceResources::try_claim(const std::string& owner, const std::vector<AdmissionKey>& keys) {
  if (keys.empty()) return Attempt{std::make_shared<Claim>(shared_from_this(), owner, keys), std::nullopt, {}};
  {
    std::lock_guard guard(lock_);
    for (const auto& key : keys) {
      const auto it = held_.find(key);
      // A key the same owner already holds does not block; the claim adds to its count instead.
      if (it != held_.end() && it->second.owner != owner) return Attempt{nullptr, key, it->second.owner};
    }
    for (const auto& key : keys) {
      auto& holder = held_[key];
      holder.owner = owner;
      // A key listed twice counts twice, and a release with the same list takes it down twice.
      ++holder.count;
    }
  }
  return Attempt{std::make_shared<Claim>(shared_from_this(), owner, keys), std::nullopt, {}};
}

std::optional<std::string> DeviceResources::holder(const AdmissionKey& key) const {
  std::lock_guard guard(lock_);
  const auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  return it->second.owner;
}

void DeviceResources::release(const std::string& owner, const std::vector<AdmissionKey>& keys) {
  if (keys.empty()) return;
  {
    std::lock_guard guard(lock_);
    for (const auto& key : keys) {
      const auto it = held_.find(key);
      // Another owner's hold is not this claim's to give back.
      if (it == held_.end() || it->second.owner != owner) continue;
      // The key becomes free with the last hold: after two claims by one owner the count is 2, and
      // the first release leaves it held at 1.
      if (--it->second.count == 0) held_.erase(it);
    }
  }
  // Wakes every waiter, since each may want different keys; try_claim then settles who gets them.
  changed_.notify_all();
}

async::Task<Result<std::shared_ptr<DeviceResources::Claim>>> wait_for_device(std::shared_ptr<DeviceResources> table,
                                                                            async::CancellationToken token,
                                                                            std::string owner,
                                                                            std::vector<AdmissionKey> keys) {
  for (;;) {
    // Listening starts before the attempt. The other way round, a release falling between the two
    // would go unheard and the wait could last although the keys are free.
    auto listener = table->listen();
    auto attempt = table->try_claim(owner, keys);
    // Tested before the token, so free keys are granted even to a call that is already cancelled.
    if (attempt.claim) co_return std::move(attempt.claim);
    bool woken = false;
    if (!token.is_cancelled()) {
      auto waiting = listener.wait(token);
      woken = co_await std::move(waiting);
    }
    if (!woken) break;
  }
  const agent_core::invocation::RejectedBeforeDispatch cancelled{
      "cancelled_before_dispatch", std::string(text::kCancelledWaitingForDevice), nullptr};
  co_return cancelled.error();
}

}  // namespace kovra::runtime::services

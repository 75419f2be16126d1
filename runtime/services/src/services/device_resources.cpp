// Claims of device resources, all keys of a call at once.

#include "kovra/runtime/services/device_resources.hpp"

namespace kovra::runtime::services {

DeviceResources::Attempt DeviceResources::try_claim(const std::string& run_id, const std::vector<AdmissionKey>& keys) {
  {
    std::lock_guard guard(lock_);
    for (const auto& key : keys) {
      const auto it = held_.find(key);
      if (it != held_.end() && it->second.run_id != run_id) return Attempt{nullptr, key};
    }
    for (const auto& key : keys) {
      auto& holder = held_[key];
      holder.run_id = run_id;
      ++holder.count;
    }
  }
  return Attempt{std::make_shared<Claim>(shared_from_this(), keys), std::nullopt};
}

void DeviceResources::release(const std::vector<AdmissionKey>& keys) {
  {
    std::lock_guard guard(lock_);
    for (const auto& key : keys) {
      const auto it = held_.find(key);
      if (it == held_.end()) continue;
      if (--it->second.count == 0) held_.erase(it);
    }
  }
  changed_.notify_all();
}

}  // namespace kovra::runtime::services

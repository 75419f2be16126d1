#pragma once
// The device resource table: which owner holds the person's screen, a browser profile or a project
// folder for the tool call in progress. A claim takes every key of a call or none; every release
// wakes the calls that wait for a key. Owners are free texts compared byte for byte: a run id, or
// "cloud:<run>" for a call a cloud run delegated, or "cleanup:<scope>" for a clean-up.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/admission_keys.hpp"

namespace kovra::runtime::services {

namespace text {
inline constexpr std::string_view kCancelledWaitingForDevice = "Cancelled while waiting for the device.";
}

class DeviceResources : public std::enable_shared_from_this<DeviceResources> {
 public:
  // Gives its counts back when dropped. A claim of no keys records nothing and wakes nobody.
  class Claim {
   public:
    Claim(std::shared_ptr<DeviceResources> table, std::string owner, std::vector<AdmissionKey> keys)
        : table_(std::move(table)), owner_(std::move(owner)), keys_(std::move(keys)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { table_->release(owner_, keys_); }

    const std::string& owner() const { return owner_; }
    const std::vector<AdmissionKey>& keys() const { return keys_; }

   private:
    std::shared_ptr<DeviceResources> table_;
    std::string owner_;
    std::vector<AdmissionKey> keys_;
  };

  // All of `keys` for `owner`, or the first key (in the order given) another owner holds, with
  // that holder. A key the same owner holds already is counted again; a key listed twice counts
  // twice. Never waits.
  struct Attempt {
    std::shared_ptr<Claim> claim;
    std::optional<AdmissionKey> conflict;
    std::string holder;  // the owner of `conflict`
  };
  Attempt try_claim(const std::string& owner, const std::vector<AdmissionKey>& keys);

  // Armed before a retry, so a release between the attempt and the wait is not missed.
  async::Broadcast::Listener listen() const { return changed_.listen(); }

  // The owner holding `key` now, if any.
  std::optional<std::string> holder(const AdmissionKey& key) const;

 private:
  struct Holder {
    std::string owner;
    std::size_t count = 0;
  };
  void release(const std::string& owner, const std::vector<AdmissionKey>& keys);

  mutable std::mutex lock_;
  std::map<AdmissionKey, Holder> held_;
  async::Broadcast changed_;
};

// Claims `keys` for `owner`, waiting as long as another owner holds one of them. Each pass arms
// the wake-up before it tries, and a cancellation of `token` is looked at before a wake-up; a
// free first attempt wins even when `token` is cancelled already. Fails only on cancellation, with
// the refusal before dispatch "cancelled_before_dispatch" "Cancelled while waiting for the
// device.", holding nothing.
async::Task<Result<std::shared_ptr<DeviceResources::Claim>>> wait_for_device(std::shared_ptr<DeviceResources> table,
                                                                            async::CancellationToken token,
                                                                            std::string owner,
                                                                            std::vector<AdmissionKey> keys);

}  // namespace kovra::runtime::services

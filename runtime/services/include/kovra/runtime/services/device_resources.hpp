#pragma once
// The device resource table: which run holds the person's screen, a browser profile or a project
// folder for the tool call in progress. A claim takes every key of a call or none; every release
// wakes the calls that wait for a key.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/notify.hpp"
#include "kovra/runtime/services/admission_keys.hpp"

namespace kovra::runtime::services {

class DeviceResources : public std::enable_shared_from_this<DeviceResources> {
 public:
  // Releases its keys when dropped.
  class Claim {
   public:
    Claim(std::shared_ptr<DeviceResources> table, std::vector<AdmissionKey> keys)
        : table_(std::move(table)), keys_(std::move(keys)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { table_->release(keys_); }

   private:
    std::shared_ptr<DeviceResources> table_;
    std::vector<AdmissionKey> keys_;
  };

  // All of `keys` for `run_id`, or the first key another run holds. A key the same run holds
  // already is shared with it.
  struct Attempt {
    std::shared_ptr<Claim> claim;
    std::optional<AdmissionKey> conflict;
  };
  Attempt try_claim(const std::string& run_id, const std::vector<AdmissionKey>& keys);

  // Armed before a retry, so a release between the attempt and the wait is not missed.
  async::Broadcast::Listener listen() const { return changed_.listen(); }

 private:
  struct Holder {
    std::string run_id;
    std::size_t count = 0;
  };
  void release(const std::vector<AdmissionKey>& keys);

  std::mutex lock_;
  std::map<AdmissionKey, Holder> held_;
  async::Broadcast changed_;
};

}  // namespace kovra::runtime::services

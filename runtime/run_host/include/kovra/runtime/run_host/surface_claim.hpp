#pragma once
// Who holds the device surfaces (the person's screen and browser) among the runs of one host: a
// surface call claims them for its run, which first makes the computer forget what an earlier
// run observed, and keeps other surface calls waiting until it is done. A run's end gives its
// claim back.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/computer_session.hpp"
#include "kovra/tools/package_set.hpp"

namespace kovra::runtime::run_host {

class SurfaceClaim {
 public:
  // `computer` is the runtime's shared session (none where this computer has no capture helper);
  // it is never disconnected here.
  explicit SurfaceClaim(std::shared_ptr<tools::ComputerSession> computer) : computer_(std::move(computer)) {}

  // Waits for the surfaces and takes them for `claimant`; they stay held while the guard lives.
  async::Task<async::AsyncMutex::Guard> claim(tools::SurfaceOwner claimant);
  // Gives back the claim of `run_id`, when it holds one.
  async::Task<void> release(std::string run_id);

  std::optional<tools::SurfaceOwner> owner() const;

 private:
  async::Task<void> forget(std::string run_id);

  std::shared_ptr<tools::ComputerSession> computer_;
  async::AsyncMutex lock_;        // held by a surface call for its whole duration
  mutable std::mutex owner_lock_;  // guards the owner record itself
  std::optional<tools::SurfaceOwner> owner_;
};

// `release` of a tool's end of run, the claim kept alive while it runs; never fails.
async::Task<Result<void>> release_surfaces(std::shared_ptr<SurfaceClaim> surfaces, std::string run_id);

}  // namespace kovra::runtime::run_host

#pragma once
// Claiming an install's core for a replacement of what it runs on (its stores, its package, its
// access rules). The claim is made under the core start lock, and the check that no run uses the
// core and the mark that refuses a run's next call are one step under the usage table's lock: a
// run's call counted in before it makes the claim fail with "studio_in_use", and one that comes
// after is refused before it is sent ("studio_core_replacing", enter_core_call). So a call never
// has its core stopped under it by a replacement, and a replacement never swaps what a call is
// using. A call from the Studio's page is no use of a run: it neither blocks a claim nor is
// refused; its core start waits for the lock.

#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// Who holds the service's core start lock for a replacement: the claim itself, or a caller that
// holds it across more than one step (a version restore, whose install claims again inside it).
enum class CoreStartLock { taken_here, held_by_caller };

class CoreReplacement;

// Claims the install's core as above: "studio_in_use" while a run calls it, or while an active run
// of a conversation other than `ignored` holds one of its tools. The caller then stops the core
// (disconnect_core) when it is ready to; the claim keeps it from starting again meanwhile.
async::Task<Result<CoreReplacement>> claim_core(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::string install_id, std::optional<std::string> ignored,
                                                CoreStartLock start_lock = CoreStartLock::taken_here);

// The claim: while it lives no core starts (when it took the lock) and a run's calls into the
// install's core are refused. Dropping it lets both in again.
class CoreReplacement {
 public:
  CoreReplacement(CoreReplacement&& other) noexcept;
  CoreReplacement& operator=(CoreReplacement&&) = delete;
  CoreReplacement(const CoreReplacement&) = delete;
  CoreReplacement& operator=(const CoreReplacement&) = delete;
  ~CoreReplacement();

  // Ends the claim before the hold goes.
  void release();

 private:
  friend async::Task<Result<CoreReplacement>> claim_core(std::shared_ptr<StudioService>,
                                                         std::shared_ptr<services::RuntimeServices>, std::string,
                                                         std::optional<std::string>, CoreStartLock);
  // Made by the claim once it has marked the install.
  CoreReplacement(std::shared_ptr<StudioService> service, std::string install_id, async::AsyncMutex::Guard no_start);

  std::shared_ptr<StudioService> service_;
  std::string install_id_;
  async::AsyncMutex::Guard no_start_;
};

}  // namespace kovra::runtime::studios

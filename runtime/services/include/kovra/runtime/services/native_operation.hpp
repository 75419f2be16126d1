#pragma once
// The desktop tool's operation in progress: the cancellation of the one batch that acts on the
// person's screen, and the run it acts for. Stopping that run ends it through this slot even when
// the engine is still waiting for the batch to answer; a stop of another run leaves it alone.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"

namespace kovra::runtime::services {

class NativeOperation {
 public:
  // The token the operation runs under: cancelled with `parent` or by `cancel`. Holds the slot
  // until the returned guard goes.
  class Running {
   public:
    Running(NativeOperation& slot, const async::CancellationToken& parent, std::string run_id);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    const async::CancellationToken& token() const { return token_; }

   private:
    NativeOperation& slot_;
    async::CancellationToken token_;
  };

  // Cancels the operation in progress for `run_id` and empties the slot; whether there was one.
  bool cancel(std::string_view run_id);

 private:
  struct Slot {
    async::CancellationToken token;
    std::string run_id;
  };
  std::mutex lock_;
  std::optional<Slot> running_;
};

}  // namespace kovra::runtime::services

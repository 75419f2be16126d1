#pragma once
// The one-shot channel between a sign-in's listener task and the `studio.connection.complete`
// that waits for it: the token record, or the error text that ended the sign-in. An outcome sent
// before anyone waits stays until it is taken, so a sign-in finished long before the desktop asks
// is not lost.

#include <mutex>
#include <optional>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

class AuthorizationOutcome {
 public:
  // The first outcome counts; later ones are dropped.
  void send(Result<json::Value> outcome);
  // The outcome, or nothing when `token` is cancelled first.
  async::Task<std::optional<Result<json::Value>>> receive(async::CancellationToken token);

 private:
  std::mutex lock_;
  std::optional<Result<json::Value>> value_;
  bool sent_ = false;
  async::Notify ready_;
};

}  // namespace kovra::runtime::studios

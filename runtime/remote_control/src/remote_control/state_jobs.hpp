#pragma once
// The controller's road to the state database: one store job through the runtime's job runner,
// reached by the services the host keeps; "remote_unavailable" once they are gone.

#include <memory>
#include <utility>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::remote_control {

template <class T, class F>
async::Task<Result<T>> state_job(const std::shared_ptr<remote_host::RemoteHost>& host, store::JobKind kind, F work) {
  auto services = host->services();
  if (!services || !services->store) co_return Error::coded("remote_unavailable");
  auto running = store::run_job(services::store_jobs(*services), kind, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace kovra::runtime::remote_control

#pragma once
// What the worker holds for its whole life, shared by start-up, the host functions and the
// request loop on the one JavaScript thread.

#include <chrono>
#include <memory>

#include "action_deadline.hpp"
#include "engine.hpp"
#include "last_words.hpp"
#include "kovra/studio_worker_host/core_bindings.hpp"
#include "kovra/studio_worker_host/lines.hpp"
#include "kovra/studio_worker_host/outside_request.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker {

inline constexpr std::string_view kWorkerName = "kovra-studio-worker";
inline constexpr std::string_view kWorkerVersion = "0.5.0-beta.13";
// The exit status of a worker that ended its core for want of memory.
inline constexpr int kExitOutOfMemory = 3;
// The exit status of a worker that ended because an action was stuck past its deadline.
inline constexpr int kExitStuck = 4;

struct WorkerState {
  WorkerState(studio_worker_host::LineSource& in, studio_worker_host::LineSink& out) : input(in), output(&out) {
    outside.input = &input;
    outside.output = output;
    outside.clock = &deadline;
  }
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;

  studio_worker_host::CoreBindings bindings;
  ActionDeadline deadline;
  studio_worker_host::InputChannel input;
  studio_worker_host::LineSink* output;
  // Outside requests; its action_running is the worker's one flag of that name.
  studio_worker_host::OutsideChannel outside;
  std::unique_ptr<Engine> engine;
  // Set when the core cannot go on for want of memory (its live data still fills it after a
  // collection, or a line or a reply cannot be held): the loop ends after the reply it is
  // writing, and the worker exits with kExitOutOfMemory.
  bool ending = false;
  // An action's own running time; a test build may shorten it (the time-out sentence still says
  // 30 seconds).
  std::chrono::milliseconds action_time = std::chrono::seconds(30);
  // How long a passed deadline may stand before the worker counts its JavaScript thread stuck and
  // ends: twice SQLite's busy wait on a store, the longest wait no interrupt cuts short that still
  // ends by itself. A test build may shorten it.
  std::chrono::milliseconds stuck_grace{2 * studio_worker_host::kStoreBusyMs};
  LastWords last_words;
};

}  // namespace kovra::studio_worker

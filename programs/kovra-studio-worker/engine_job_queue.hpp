#pragma once
// The engine's promise jobs, run one at a time by the engine layer while it settles a call's
// promise (the engine's own queue would run them all at once and could not tell a dead lock).

#include "engine_headers.hpp"

namespace kovra::studio_worker {

class EngineJobQueue final : public JS::JobQueue {
 public:
  explicit EngineJobQueue(JSContext* cx) : jobs_(cx) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override;
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                         JS::HandleObject allocation_site, JS::HandleObject incumbent_global) override;
  void runJobs(JSContext* cx) override;
  bool empty() const override { return jobs_.empty(); }

  // Runs the oldest job; false when it failed (an exception may then be pending) or was stopped.
  bool run_one(JSContext* cx);
  // Drops every job before the engine goes away.
  void clear() { jobs_.clear(); }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }

  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
};

}  // namespace kovra::studio_worker

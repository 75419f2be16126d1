/*
 * Holds promise jobs in the order they were queued and runs them from the front, singly or until
 * none is left.
 */
#include "engine_job_queue.hpp"

namespace kovra::studio_worker {

JSObject* EngineJobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool EngineJobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job,
                                       JS::HandleObject, JS::HandleObject) {
  if (!jobs_.append(job)) {
    JS_ReportOutOfMemory(cx);
    return false;
  }
  return true;
}

void EngineJobQueue::runJobs(JSContext* cx) {
  while (!jobs_.empty()) {
    // A failed job's exception is dropped so the next one starts with none pending.
    if (!run_one(cx)) JS_ClearPendingException(cx);
  }
}

bool EngineJobQueue::run_one(JSContext* cx) {
  // Rooted and taken off first, because the call may queue more jobs.
  JS::RootedObject job(cx, jobs_[0]);
  jobs_.erase(jobs_.begin());
  JSAutoRealm realm(cx, job);
  JS::RootedValue ignored(cx);
  return JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored);
}

}  // namespace kovra::studio_worker

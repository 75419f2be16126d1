#pragma once
// The engine's asynchronous journal calls reach the state database as jobs of the store's one job
// runner (store_jobs.hpp): each holds the store's mutex from its first statement to its last, a job
// that writes runs in one transaction, and its events reach the app only after it committed.

#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::journal {

// What every job of one journal shares: the store, the event feed and the pool.
using JournalDatabase = store::Jobs;
using store::JobKind;
using store::kJobFailed;
using store::run_job;

}  // namespace kovra::runtime::journal

#pragma once
// What start-up does with tool processes a previous runtime left running: it removes their stale
// lease files and reports them. It never fails the start; the caller says the resources stay
// quarantined.

#include <filesystem>
#include <memory>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::program {

// Checks the leftover process records in order ("Missing service identity", "Invalid process
// identity"), removes the lease file of each valid one whose file lies directly in `temp_dir`
// and is named `kovra-exec-lease-...`, then fails with "Previous process cleanup is unconfirmed"
// when any record was left.
Result<void> recover_process_records(const json::Array& payloads, const std::filesystem::path& temp_dir);

// The same over the process records of the store (running or cleanup_unconfirmed), read by one job
// the caller waits for.
Result<void> recover_processes(std::shared_ptr<store::Jobs> jobs, const std::filesystem::path& temp_dir);

}  // namespace kovra::runtime::program

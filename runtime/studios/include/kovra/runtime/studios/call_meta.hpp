#pragma once
// The `_meta` object that goes with every call to a Studio core: the core's locale, the Studio's
// effective setting values, who calls, and the run the call belongs to. The locale and the values
// come from one read job, so a concurrent settings change lands wholly before or after. Never
// fails: what cannot be read is left out (an install that is not there) or defaulted.

#include <memory>
#include <optional>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::studios {

// `kovra.studio/locale` and, when the manifest declares settings, `kovra.studio/settings`; {} for
// an install that is not there or cannot be read. Runs inside a job.
json::Object meta_entries(sqlite::Database& db, std::string_view install_id);

async::Task<json::Object> meta_entries(std::shared_ptr<store::Jobs> jobs, std::string install_id);

// meta_entries, then `kovra.studio/caller`, then `kovra.studio/run_id` when the call has a run.
async::Task<json::Object> core_call_meta(std::shared_ptr<store::Jobs> jobs, std::string install_id,
                                         std::string caller, std::optional<std::string> run_id);

}  // namespace kovra::runtime::studios

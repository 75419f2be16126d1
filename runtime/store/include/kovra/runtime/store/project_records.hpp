#pragma once
// The rows behind the person's projects: the `projects` records and the `project_requests` that
// make each change idempotent. Each operation is one statement under the caller's store hold; the
// caller owns the transactions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Writes the project (insert, or replace the row of its id). Another project holding the same
// root is `project_folder_taken`; every other failure keeps its own text.
Result<void> save_project(Store::Locked& store, const json::Value& project);

// The project whose root is `root`, if any.
Result<std::optional<json::Value>> project_by_root(Store::Locked& store, std::string_view root);

struct ProjectRequestRow {
  std::string fingerprint;
  std::string state;
  std::string payload;
};

// The request row of a client request id, if any.
Result<std::optional<ProjectRequestRow>> project_request(Store::Locked& store, std::string_view id);

// Records the request in `state` (inserted, or the row of that id taken over).
Result<void> put_project_request(Store::Locked& store, std::string_view id, std::string_view fingerprint,
                                 std::string_view state, std::string_view payload);

// Moves the request row of `id` to `state` with `payload`.
Result<void> set_project_request(Store::Locked& store, std::string_view id, std::string_view state,
                                 std::string_view payload);

// Marks a create completed, only while the row still carries its fingerprint.
Result<void> complete_project_request(Store::Locked& store, std::string_view id, std::string_view fingerprint,
                                      std::string_view payload);

// One page of the project list and one row more, newest opened first, after the cursor's
// (last_opened_at, id) when `after_time` is not empty.
inline constexpr std::size_t kProjectPage = 30;
Result<std::vector<json::Value>> list_projects(Store::Locked& store, bool archived, std::string_view search,
                                               std::string_view after_time, std::string_view after_id);

// Runs of the project's conversations that are live or still own a running process.
Result<std::int64_t> live_run_count(Store::Locked& store, std::string_view project_id);

}  // namespace kovra::runtime::store

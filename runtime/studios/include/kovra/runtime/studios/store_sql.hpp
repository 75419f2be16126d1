#pragma once
// Where the runtime runs the SQL a Studio wrote: its migrations (an install's, a restore's, a
// start's catch-up, a check's) and the agent's queries on its stores. SQLite's per-connection
// limits bound what one value or one statement may take, and a progress handler stops a statement
// between instructions at its deadline; but no progress check runs inside one function call (an
// O(n·m) LIKE, instr or replace), and many values of one statement still add up. So the runtime
// runs such SQL in a child, the Studio worker with its store job in the core's sandbox (its data
// folder writable, its package readable, nothing else), where the worker's allocation budget and
// data-size limit bound its memory, and the runtime ends the child when its deadline and a short
// grace have passed. The runtime's own statements on a store (its tables, the checks of what was
// applied) and its backups stay here. The runtime's memory never holds more of the Studio's SQL
// than the job's lines, and a migration cut off in its transaction leaves a journal that the
// runtime rolls back at once, so the store is as it was.
//
// The library's own tests, and the tests of the runtime's callers, run the same bodies in this
// process instead (StoreSqlRoad::this_process); the program never does.
//
// Blocking calls, for the blocking pool.

#include <chrono>
#include <filesystem>
#include <string>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_stores/migration_job.hpp"
#include "kovra/runtime/studios/query_children.hpp"
#include "kovra/runtime/studios/store_sql_road.hpp"
#include "kovra/studio_stores/store_job_lines.hpp"

namespace kovra::runtime::studios {

// How long past its own deadline a child may take to stop its statement, roll back and say so
// before it is ended: only a single function call keeps it that long.
inline constexpr std::chrono::milliseconds kStoreJobGrace{1000};

// The runner of migration jobs on `road`; records are stamped with the runtime's clock.
studio_stores::MigrationRunner migration_runner(StoreSqlRoad road);

// The agent's query (studio_stores::query) of the run `run_id` on `road`, in a child of `children`
// (query_children.hpp).
Result<json::Object> run_query(StoreSqlRoad road, QueryChildren& children, std::string_view run_id,
                               const QueryPlace& place, const studio_stores::QueryJob& job);

}  // namespace kovra::runtime::studios

#pragma once
// The lines between the runtime and the child process that runs a Studio's SQL for it: the job as
// one JSON object on the child's input (a ready migration job, or an agent's query), and on its
// output one line for each step the job has done (a migration begun, a store migrated) and a last
// line with the outcome (done, the query's answer, or the failure with its code, sentence and
// params). The reader rebuilds what an in-process run would have given from what the lines say, so
// that a child ended in the middle still has the migration it was running named.
//
// A child that answered a query reads its next line for another query, until its input ends; an
// outcome marked `last` says the child takes no further job (it ran out of memory), so that it is
// not given one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_stores/migration_job.hpp"

namespace kovra::studio_stores {

// One read-only query of the agent on one store file.
struct QueryJob {
  std::filesystem::path store;
  std::string sql;
  std::uint64_t limit = 0;
};

using StoreSqlJob = std::variant<MigrationJob, QueryJob>;

std::string job_text(const StoreSqlJob& job);
// The job the child was given; a text that is no job of these fails with code "studio_store_job".
Result<StoreSqlJob> read_job(std::string_view text);

// The child's lines, each one JSON object without its line feed.
std::string running_line(std::string_view store, std::string_view migration);
std::string migrated_line(std::string_view store, std::uint32_t level);
std::string done_line();
// `last`: the child takes no further job after this outcome.
std::string answer_line(const json::Object& answer, bool last = false);
std::string failed_line(const Error& failure, bool last = false);

// What the runtime has read of a child's lines so far.
struct JobReadout {
  StorePreparation report;  // its levels
  // The store and migration begun last, while none has ended since.
  std::optional<std::pair<std::string, std::string>> running;
  // The last line's outcome: done (an empty object), the query's answer, or the failure.
  std::optional<Result<json::Object>> outcome;
  // The outcome's line was marked `last`.
  bool last = false;
};

// Takes one line into `readout`; a line that is none of the above is passed over (the outcome
// stays unknown, which the caller reports as the child's failure).
void read_line(std::string_view line, JobReadout& readout);

}  // namespace kovra::studio_stores

#pragma once
// The worker's other use: one job of the runtime's on a Studio's stores (its migrations, or an
// agent's query), run here so that the SQL a Studio wrote runs where the kernel bounds its memory
// (the process's data-size limit and the allocation budget) and where the runtime can end it at
// its deadline, which no progress check of SQLite's reaches inside one function call. The job
// comes as one line on standard input; each step it has done and its outcome go to standard
// output as lines (kovra/studio_stores/store_job_lines.hpp). A child that ran a query takes the
// next query its input brings, each on a connection of its own, so that a run's queries need not
// each start a sandbox.

#include "kovra/studio_worker_host/lines.hpp"

namespace kovra::studio_worker {

// Runs the job the input holds (and the queries after a query); 0 once the last outcome is written and
// the input ended, 2 when the input holds no job.
int run_store_job(studio_worker_host::LineSource& in, studio_worker_host::LineSink& out);

}  // namespace kovra::studio_worker

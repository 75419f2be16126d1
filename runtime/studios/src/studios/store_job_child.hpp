#pragma once
// One run of the Studio worker's store job in the core's sandbox: the job given as one line on its
// input, each line of its output handed over as it comes, and the child ended when its deadline
// passes (its group killed, the lines it wrote before that still read) or its output grows past a
// cap. Blocking, on the one runner of a bounded child libs/base has (async::run_owned_child_here);
// the child is reaped on every way out.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"
#include "kovra/base/quiet_pipe.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/spawn.hpp"

namespace kovra::runtime::studios {

// The Studio the job runs for: what its sandbox shows the child.
struct JobSandbox {
  std::string install_id;
  std::filesystem::path package_folder;  // read-only: the migrations
  std::filesystem::path data_folder;     // read-write: the store files
};

enum class JobEnd {
  output_ended,  // the child closed its output; what it said is in its lines
  timed_out,     // ended at the deadline
  too_much,      // ended for writing more than the cap
  not_started,   // no child ran; `error` says why
};

struct JobRun {
  JobEnd end = JobEnd::not_started;
  std::optional<Error> error;  // for `not_started`
};

// A started child of the store job, unreaped: the ends of its standard input and output, both
// non-blocking, and SIGPIPE of a write to a child that is gone left to the writer.
struct StoreChild {
  programs::Child process;
  Fd input;
  Fd output;
};

Result<StoreChild> start_store_child(const JobSandbox& sandbox);

// Ends the child's whole sandbox and reaps it.
void end_store_child(const programs::Child& child);

JobRun run_store_job(const JobSandbox& sandbox, const std::string& job, std::chrono::steady_clock::time_point deadline,
                     const std::function<void(std::string_view line)>& on_line);

}  // namespace kovra::runtime::studios

#pragma once
// A short-lived helper program run to its end on a task: spawned in its own process group with a
// given environment, its standard input fed from a text (or /dev/null), its standard output
// gathered up to a cap and its standard error discarded. The input is written as the child reads
// it, beside the reading of its output, so a child that answers before it has read all its input
// holds nothing up.
//
// A collector thread of the call's own feeds the input, reads the output beside a wake-up pipe and
// reaps the child; the calling task waits for that, the deadline or its token. Every way out, a
// dropped call included, kills the group unless the child was reaped, and the child is reaped only
// under the call's lock after a wait that leaves it a zombie, so the group id that is killed can
// never belong to another process. A process that left the group and kept the output open cannot
// hold the collector once the call is over.

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/spawn.hpp"

namespace kovra::async {

struct ChildCommand {
  std::filesystem::path program;  // the file spawned, as given (no PATH search)
  std::string name;               // argv[0]
  std::vector<std::string> arguments;
  std::vector<std::string> environment;  // "NAME=value"; wiped once the child is started
  std::optional<std::filesystem::path> directory;
  // Descriptors of the caller's the child finds at fixed numbers; the caller keeps them open
  // until the call has started the child.
  std::vector<programs::Placed> placed;
  std::optional<std::string> input;  // wiped once written; none gives the child /dev/null
  std::uint64_t max_output = 0;      // more than this ends the call as `over_limit`
  // Past `max_output`: false kills the group at once; true stops reading one byte over the cap
  // and waits for the exit as usual, the pipe left open, so a child that keeps writing meets the
  // deadline instead.
  bool wait_past_limit = false;
  // The group is killed once the child has exited too, so nothing it started outlives the call.
  bool end_group_at_exit = false;
};

// How the call ended.
enum class ChildEnd {
  exited,       // the output was read to its end and the child reaped; `status` holds its status
  start_failed, // the pipes, the thread or the spawn failed; nothing runs; `error` may say why
  read_failed,  // reading the output failed; `error` says why
  over_limit,   // the output went over the cap (with `wait_past_limit`, the child then exited)
  cancelled,    // the token fired
  timed_out,    // the deadline passed
};

struct ChildOutcome {
  ChildEnd end = ChildEnd::start_failed;
  int status = -1;     // the wait status, for `exited`
  std::string output;  // standard output, for `exited`; the caller wipes it when it is secret
  std::optional<Error> error;  // for `read_failed`, and for `start_failed` when the spawn itself failed
};

// True when the child exited normally with status 0.
inline bool succeeded(const ChildOutcome& outcome) {
  return outcome.end == ChildEnd::exited && WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

Task<ChildOutcome> run_owned_child(std::shared_ptr<const Clock> clock, ChildCommand command, Instant deadline,
                                   CancellationToken cancel = {});

// The same run on the calling thread, for a caller on the blocking pool: it returns once the
// child's output has ended and the child exited, or its deadline passed, or its output went over
// the cap, the child reaped on every way out (its group killed unless it exited by itself, and
// also then with `end_group_at_exit`). Each piece of output is handed to `on_output` as it is read
// and none is gathered in `output`; past the deadline, what the child had written before it was
// ended is handed over too. A call that ends `timed_out` after the output ended still handed it.
ChildOutcome run_owned_child_here(ChildCommand command, std::chrono::steady_clock::time_point deadline,
                                  const std::function<void(std::string_view)>& on_output);

}  // namespace kovra::async

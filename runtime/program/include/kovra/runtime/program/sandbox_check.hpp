#pragma once
// The start's check of the shell sandbox, and its one record in the runtime log: whether bubblewrap
// runs here and, when it does not, why, so that a person whose shell tools are missing finds the
// cause there.

namespace kovra::runtime::program {

// Makes the check (once per process; later askers get its answer) and logs what it found. Blocks
// for as long as the check runs, up to its limit.
void check_sandbox();

}  // namespace kovra::runtime::program

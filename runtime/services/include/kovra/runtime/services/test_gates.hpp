#pragma once
// Points where a test holds the runtime's work, so that another task meets it at a known moment
// instead of at one the machine's speed picks. The variable KOVRA_RUN_TEST_GATES holds
// "name=path" items separated by commas; a gate whose path is a FIFO at the moment the work
// reaches it holds the work there: the work opens the FIFO for reading, which the test's opening
// for writing answers (so the test knows the work is there), and goes on once the test closes
// its end. Only a test build (KOVRA_RUN_TEST_TIMING, a test hook) reads the environment; in a
// product build no gate exists and the variable's name is not in the program.

#include <string_view>

#include "kovra/base/async/task.hpp"

namespace kovra::runtime::services {

// The stopped run's clean-up, once it knows whether it holds the run's devices and before it
// clears them.
inline constexpr std::string_view kStopClearingGate = "stop_clearing";

// Waits at the gate `name` as the header says; at once when there is none.
async::Task<void> pass_test_gate(std::string_view name);

}  // namespace kovra::runtime::services

#pragma once
// The program's entry: builds the asynchronous runtime and runs the mode the first argument names
// (exact text); anything else, or no argument, starts the desktop-protocol service.

#include "kovra/base/json.hpp"

namespace kovra::runtime::program {

// The process's exit status.
int run_program(int argc, char** argv);

// The build report of `--build-info`: what the host can do, in its fixed member order.
json::Object build_info();

}  // namespace kovra::runtime::program

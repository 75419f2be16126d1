// kovra-agent-runtime: the local back end of the desktop app.

#include "kovra/runtime/program/entry.hpp"

int main(int argc, char** argv) { return kovra::runtime::program::run_program(argc, argv); }

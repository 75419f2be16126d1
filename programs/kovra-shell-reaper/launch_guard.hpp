#pragma once
// The launch guard: the first process of every program the runtime starts through its launcher.
// It runs the program as its child and leaves with the program's own exit status or signal, so
// that to its owner it stands for the program; and when its owner dies, which it learns from the
// end of a pipe only the owner writes to, it ends the program and everything the program started,
// in its group or not, before it leaves itself. The program dies with the guard, however the guard
// is killed.

namespace kovra::reaper {

// `owner` is the pipe's read end; `start` receives one int once the program started (0) or could
// not start (the error's number). `program` is the path, followed by the program's argv.
[[noreturn]] void guard(int owner, int start, char** program);

}  // namespace kovra::reaper

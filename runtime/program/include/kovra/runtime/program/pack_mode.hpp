#pragma once
// `kovra-agent-runtime --pack-studio <folder> <file>`: packs a Studio folder for a developer or a
// build script and prints the pack result as one JSON line.

namespace kovra::runtime::program {

// The process's exit status: 0 packed, 1 refused or failed (the error on stderr), 2 usage.
int pack_studio_main(int argc, char** argv);

}  // namespace kovra::runtime::program

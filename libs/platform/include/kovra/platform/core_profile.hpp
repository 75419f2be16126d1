#pragma once
// The sandbox profile of a Studio core, read back into what it lets the core reach. A core's
// command carries its profile in the system sandbox's language; on Linux the profile is not run
// but read, and only the exact rule forms a core profile is made of are accepted: any other line,
// operation, filter or path form refuses the whole profile, so nothing the reader does not
// understand can ever widen what a core sees.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::platform {

struct CoreProfileFolder {
  std::string path;
  bool writable = false;
};

struct CoreProfile {
  std::string executable;  // the one program besides /usr/bin/env the core may run
  std::string package;     // readable
  std::string data;        // readable and writable
  std::vector<CoreProfileFolder> folders;

  // "sandbox_refused" for anything but a core profile.
  static Result<CoreProfile> read(std::string_view text);
};

}  // namespace kovra::platform

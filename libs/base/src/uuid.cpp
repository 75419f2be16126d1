// Version 4 UUIDs on Boost.UUID's generator, which reads the operating system's entropy source.

#include "kovra/base/uuid.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kovra::uuid {

std::string v4() {
  try {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no entropy for an identifier: %s\n", e.what());
    std::abort();
  }
}

}  // namespace kovra::uuid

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

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace kovra::uuid

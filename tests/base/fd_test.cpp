#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "kovra/base/fd.hpp"

namespace kovra {
namespace {

// Callers word a failure from an errno or from a std::error_code of the system or generic category;
// each way must read as strerror words it, so that a caller may hold the number either way.
TEST(FdText, ReadsAsStrerrorWhicheverWayTheNumberIsHeld) {
  for (const int number : {ENOENT, EACCES, ENOSPC, 0, 9999}) {
    SCOPED_TRACE(number);
    const std::string words = std::strerror(number);
    EXPECT_EQ(fd::os_text(number), words + " (os error " + std::to_string(number) + ")");
    EXPECT_EQ(fd::error_text("/tmp/x", number), "/tmp/x: " + words);
    EXPECT_EQ(fd::error_text("/tmp/x", std::error_code(number, std::system_category())), "/tmp/x: " + words);
    EXPECT_EQ(fd::error_text("/tmp/x", std::error_code(number, std::generic_category())), "/tmp/x: " + words);
    EXPECT_EQ(std::system_category().message(number), words);
  }
  EXPECT_EQ(fd::os_text(ENOENT), "No such file or directory (os error 2)");
}

// The plain wording carries its errno in the params, where error_number finds it again.
TEST(FdText, OsErrorKeepsItsErrno) {
  const Error error = fd::os_error(EACCES);
  EXPECT_EQ(error.code, "io");
  EXPECT_EQ(error.message, fd::os_text(EACCES));
  ASSERT_NE(error.params, nullptr);
  EXPECT_EQ(fd::error_number(error), EACCES);
}

}  // namespace
}  // namespace kovra

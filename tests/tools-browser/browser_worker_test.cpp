// Starting the browser worker: a program or script that is not there fails the start itself, and
// nothing is left running.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/tools_browser/browser_worker.hpp"

namespace kovra::tools_browser {
namespace {

TEST(BrowserWorker, AMissingProgramOrScriptFailsTheStart) {
  struct Case {
    const char* program;
    const char* script;
  };
  const Case cases[] = {
      {"/nonexistent/node", "/bin/sh"},
      {"/bin/sh", "/nonexistent/worker.js"},
  };
  async::Runtime runtime;
  for (const auto& c : cases) {
    auto started = Browser::spawn(c.program, c.script, runtime.executor(), async::steady_clock(runtime.executor()));
    ASSERT_FALSE(started) << c.program << " " << c.script;
    EXPECT_EQ(started.error().message, fd::os_error(ENOENT).message) << c.program << " " << c.script;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a process was started for " << c.script;
  }
}

}  // namespace
}  // namespace kovra::tools_browser

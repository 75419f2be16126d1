// The database key reaches the runtime in the `runtime.init` line. However the line ends (refused
// by the request check, refused by the init, or taken), no memory the program gives back may still
// hold the key.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/program/stdio_service.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "secrets/freed_memory.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "7d1c4e9a0b3f58e26a4c9d0e1f7b3a5c8e2d6f0a4b9c1e3d5f7a9b0c2e4d6f8a";
// The lines are written with this in the key's place and the key put in the finished text, so the
// only copy of the key the test itself ever puts on the heap is that text, wiped once sent: a copy
// freed unwiped by the test's own JSON (before the watch began) could be handed to the program by
// the allocator and be found in what it frees.
constexpr std::string_view kKeyStandIn = "0000000000000000000000000000000000000000000000000000000000000000";
static_assert(kKey.size() == kKeyStandIn.size());

std::string init_line(std::string_view id, const fs::path& data_dir, bool extra_member) {
  json::Object params;
  params["protocol_version"] = 3;
  params["key"] = kKeyStandIn;
  params["data_dir"] = data_dir.string();
  params["node"] = "/usr/bin/node";
  params["worker"] = "/opt/worker.js";
  params["run_recovery_v1"] = true;
  if (extra_member) params["unknown"] = true;
  json::Object line;
  line["id"] = id;
  line["method"] = "runtime.init";
  line["params"] = std::move(params);
  return json::to_string(line) + "\n";
}

TEST(RuntimeInitKey, NoFreedMemoryHoldsTheKey) {
  const fs::path data = fs::temp_directory_path() / ("kovra-secrets-" + uuid::v4());
  // Refused by the check, refused by the init (its folder cannot be made), then taken.
  std::string input = init_line("refused-by-check", data, true) +
                      init_line("refused-by-init", "/dev/null/data", false) + init_line("taken", data, false);
  for (auto at = input.find(kKeyStandIn); at != std::string::npos; at = input.find(kKeyStandIn, at)) {
    input.replace(at, kKey.size(), kKey);
  }
  int lines[2];
  ASSERT_EQ(::pipe(lines), 0);
  ASSERT_EQ(::write(lines[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(lines[1]);
  crypto::wipe(input);
  const int replies = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  rpc::redirect_output_for_tests(replies, [] {});

  Result<void> served = Error::coded("unserved");
  std::size_t finds = 0;
  {
    async::Runtime runtime;
    testing::FreedMemoryWatch watch(kKey);
    served = program::serve(runtime, lines[0]);
    // As the program does: the tasks the service started end before the runtime goes.
    runtime.join();
    finds = watch.finds();
  }
  rpc::redirect_output_for_tests(-1);
  ::close(replies);
  ::close(lines[0]);
  std::error_code ignored;
  fs::remove_all(data, ignored);

  EXPECT_TRUE(served) << served.error().message;
  EXPECT_EQ(finds, 0u);
}

}  // namespace
}  // namespace kovra::runtime

// The device-tool frames on a host with a socket record installed by hand and no runtime behind
// it, so every in-process call fails: which device events reach the socket, what a failed call
// sends, and what a failed release leaves in the host state.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/remote_host/device_frames.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::remote_host {
namespace {

using namespace std::chrono_literals;

// Puts a hand-made socket record on a host, as connection 7 with tools generation 9, so a test can
// call a handler directly. What the handler sends is then read from the socket's queue, and what
// it announces from a temporary file that takes the runtime's output. Device calls finish on the
// runtime's threads, so tests wait with eventually before they read their results.
struct DeviceFramesFixture {
  explicit DeviceFramesFixture(bool device_tools = true, bool ready = true, bool receipts = true) {
    host = RemoteHost::make(runtime.executor(), runtime.clock());
    socket = std::make_shared<HostSocket>();
    socket->connection = 7;
    socket->device_receipts = receipts;
    {
      // The fields are set in one locked step because tasks on the runtime's threads share this
      // state.
      std::lock_guard guard(host->host_lock);
      host->state.socket = socket;
      host->state.device_tools = device_tools;
      host->state.ready = ready;
      host->state.tools_generation = 9;
    }
    // The process id keeps test processes that run side by side off each other's file. Fixtures
    // within one process reuse the path, and O_TRUNC empties it for each.
    out_path = std::filesystem::temp_directory_path() / ("kovra-device-frames-" + std::to_string(::getpid()));
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    rpc::redirect_output_for_tests(out);
  }
  ~DeviceFramesFixture() {
    // The redirection is dropped before the descriptor is closed, since a closed number can be
    // given to another file while output still goes to it.
    rpc::redirect_output_for_tests(-1);
    ::close(out);
    std::filesystem::remove(out_path);
    // The host is stopped before the runtime is joined, so that its tasks do not keep the join
    // waiting.
    host->stop();
    runtime.join();
  }

  // Reading empties the queue: a second call returns only what was queued since the first.
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    while (auto text = socket->outbound.try_pop()) texts.push_back(*text);
    return texts;
  }
  // The file is read from its start each time, so unlike sent() this returns earlier lines again.
  std::vector<std::string> lines() {
    std::ifstream in(out_path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }
  // The key is "device:" followed by the item's id; an item without an id is held under the bare
  // "device:".
  bool in_flight(const std::string& key) {
    std::lock_guard guard(host->host_lock);
    return host->state.commands_in_flight.contains(key);
  }
  // Waits for `done` on the runtime's threads; false after two seconds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep, so that a change made during it still counts.
    return done();
  }

  // Declared first and therefore destroyed last, after the host and the socket that were made to
  // work with it.
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<HostSocket> socket;
  std::filesystem::path out_path;
  int out = -1;
};

TEST(RemoteDeviceFrames, DeviceEventsReachTheRelayOnlyWhileAskedForAndConnected) {
  struct Case {
    const char* name;
    bool device_tools;
    bool ready;
    std::string_view kind;
    std::string_view data;
    std::string_view frame;  // empty: nothing is sent
  };
  // The data of an owner event is merged into the frame itself, so a "type" in the data replaces
  // the frame's own, as in the second row. The other kinds that are sent carry their data whole
  // under "data", next to the kind.
  const Case cases[] = {
      {"owner", true, true, "device.owner", R"({"cloud_run_id":"cr1"})",
       R"({"type":"device_owner","cloud_run_id":"cr1"})"},
      {"owner data naming a type", true, true, "device.owner", R"({"cloud_run_id":null,"type":"x"})",
       R"({"type":"x","cloud_run_id":null})"},
      {"owner without data", true, true, "device.owner", "null", R"({"type":"device_owner"})"},
      {"progress", true, true, "device.tool.progress", R"({"phase":"finished"})",
       R"({"type":"device_tool_progress","kind":"device.tool.progress","data":{"phase":"finished"}})"},
      {"approval asked", true, true, "device.approval.required", R"([1])",
       R"({"type":"device_tool_progress","kind":"device.approval.required","data":[1]})"},
      {"revoked: a profile sync, no frame", true, true, "device.profile.revoked", "{}", ""},
      {"not announced", false, true, "device.owner", R"({"cloud_run_id":"cr1"})", ""},
      {"not connected", true, false, "device.tool.progress", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceFramesFixture f(c.device_tools, c.ready);
    device_event_frame(f.host, c.kind, *json::parse(c.data));
    // There is no wait here, so the frame has to be on the queue by the time device_event_frame
    // returns.
    const auto sent = f.sent();
    if (c.frame.empty()) {
      EXPECT_TRUE(sent.empty()) << sent.front();
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], c.frame);
    }
  }
}

// Nothing behind the host answers, so execute and its reconciliation both fail.
TEST(RemoteDeviceFrames, AFailedCallIsFaultedOnlyForAFingerprintingRelayAndItsKeyIsFreed) {
  for (const bool receipts : {true, false}) {
    SCOPED_TRACE(receipts ? "device_receipt_v1" : "plain");
    DeviceFramesFixture f(true, true, receipts);
    device_tools_item(f.host, 7, *json::parse(R"({"id":"a","fingerprint":"fp"})"));
    // The freed key is the signal that the call is over. The queue is read straight after it, so a
    // fault has to be queued before its key is released.
    ASSERT_TRUE(DeviceFramesFixture::eventually([&] { return !f.in_flight("device:a"); }));
    const auto sent = f.sent();
    if (receipts) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], R"({"type":"device_tool_transport_fault","id":"a","fingerprint":"fp","generation":9})");
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  // Reconciled only (and a reconcile that fails sends nothing); an item without an id still runs.
  DeviceFramesFixture f;
  // Both items run at once under different keys, "device:b" and "device:", so the wait below has
  // to cover both.
  device_tools_item(f.host, 7, *json::parse(R"({"id":"b","reconcile_only":true})"));
  device_tools_item(f.host, 7, *json::parse(R"({"fingerprint":null})"));
  ASSERT_TRUE(DeviceFramesFixture::eventually([&] { return !f.in_flight("device:b") && !f.in_flight("device:"); }));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  // The one frame belongs to the second item: its missing id is sent as an empty string and its
  // null fingerprint as null. The item marked reconcile_only left nothing.
  EXPECT_EQ(sent[0], R"({"type":"device_tool_transport_fault","id":"","fingerprint":null,"generation":9})");
}

TEST(RemoteDeviceFrames, ARunningItemIsNeitherStartedAgainNorFaultedByItsCancel) {
  DeviceFramesFixture f;
  {
    std::lock_guard guard(f.host->host_lock);
    // The key is put in by hand with no task behind it, so it stands for an item that is still
    // running and will not free the key itself.
    f.host->state.commands_in_flight.insert("device:a");
  }
  device_tools_item(f.host, 7, *json::parse(R"({"id":"a"})"));
  device_tools_item(f.host, 7, *json::parse(R"({"id":"a","cancel":true})"));
  // That nothing happens cannot be waited for, so a fixed pause gives wrongly started work the
  // time to send a frame or free the key.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.in_flight("device:a"));
}

TEST(RemoteDeviceFrames, AFailedReleaseIsReportedAsIncompleteCleanup) {
  DeviceFramesFixture f;
  release_device_tools(f.host, json::Value("cr1"));
  ASSERT_TRUE(DeviceFramesFixture::eventually([&] {
    std::lock_guard guard(f.host->host_lock);
    return f.host->state.last_error == "device_cleanup_incomplete";
  }));
  // The error in the state and the line in the file are waited for one after the other, because
  // the line may come later than the state.
  ASSERT_TRUE(DeviceFramesFixture::eventually([&] { return !f.lines().empty(); }));
  EXPECT_EQ(f.lines().back(), R"({"remote_changed":{"host_enabled":false}})");
}

TEST(RemoteDeviceFrames, LendingIsRefusedOnceTheHostIsClosed) {
  DeviceFramesFixture f;
  {
    std::lock_guard guard(f.host->host_lock);
    // The flag is set directly instead of through stop(), so the refusals below come from the flag
    // alone.
    f.host->state.closed = true;
  }
  auto refused = f.runtime.block_on(set_tools(f.host, host_contract::RemoteTools{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "remote_profile_changed");
  auto sync = f.runtime.block_on(sync_tool_profile(f.host));
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().code, "remote_profile_changed");
}

}  // namespace
}  // namespace kovra::runtime::remote_host

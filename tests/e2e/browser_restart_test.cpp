// A runtime killed while its run's browser step is under way in headless Chromium (through the
// test extension): the next start, once the extension is back, lets the next run act in the
// browser. The kill lands while the step's page load hangs at the page server, which the step
// reaches only after the call claimed the browser and journaled the step's intent; the load is let
// go once the runtime is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "e2e/chromium_peer.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace browser_restart {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

class BrowserRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChromiumPeer::installed()) GTEST_SKIP() << "Chromium is not installed";
    // A title when asked for one, one step opening `target`, and "Done." once its result is back.
    for (int i = 0; i < 100; ++i) {
      provider.push([target = target](const RecordedRequest& request) {
        if (request.body.find("concise semantic title") != std::string::npos) {
          return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Open\"})"}));
        }
        if (call_output(request.body, "call_b")) return FakeReply::events(answer_frames("resp_d", {"Done."}));
        std::lock_guard guard(target->lock);
        json::Array steps{json::Object{{"kind", "navigate"}, {"url", target->url}}};
        return FakeReply::events(call_frames("resp_b", {{"call_b", "browser_action", json::Object{{"steps", steps}}}}));
      });
    }
  }

  // A start on the one data folder with the extension connected.
  std::unique_ptr<RunSession> start_connected() {
    json::Object init;
    init["extension_origins"] = json::Array{json::Value(kExtensionOrigin)};
    auto session = std::make_unique<RunSession>(data.path(), provider, std::move(init));
    EXPECT_TRUE(session->ready()) << session->program().stderr_text();
    if (!session->ready()) return nullptr;
    browser = ChromiumPeer::shared(data.path() / "bridge" / "extension.json");
    EXPECT_NE(browser, nullptr);
    if (browser == nullptr) return nullptr;
    (void)session->call("browser.connect", json::Object{{"mode", "extension"}, {"channel", "chrome"}});
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto status = session->call("bootstrap", json::Object{});
      const auto* result = status ? status->as_object().if_contains("result") : nullptr;
      if (result != nullptr && result->is_object() && result->at("browser").at("connected") == json::Value(true)) {
        return session;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the extension did not connect";
    return nullptr;
  }

  // A full-access run whose model opens `url` with one browser step; its run id.
  std::string navigate(RunSession& session, int n, const std::string& url) {
    {
      std::lock_guard guard(target->lock);
      target->url = url;
    }
    auto params = RunSession::start_params("Open the page", numbered_request(n));
    params["settings"].as_object()["supports_tools"] = true;
    params["permissions"].as_object()["mode"] = "full_access";
    auto started = session.start(params);
    EXPECT_TRUE(started) << session.program().stderr_text();
    return started ? std::string(started->at("run_id").as_string()) : std::string();
  }

  struct Target {
    std::mutex lock;
    std::string url;
  };
  FakeProvider provider;
  std::shared_ptr<Target> target = std::make_shared<Target>();
  TempDir data;
  ChromiumPeer* browser = nullptr;
};

TEST_F(BrowserRestart, AKillDuringABrowserStepLeavesTheBrowserToTheNextStart) {
  constexpr int kKills = 2;
  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    auto session = start_connected();
    ASSERT_TRUE(session);
    if (round == kKills) {
      const std::string run_id = navigate(*session, round, browser->pages().url("/form.html"));
      ASSERT_FALSE(run_id.empty());
      auto finished = session->read_until([&](const json::Value& line) {
        const auto* event = line.as_object().if_contains("event");
        return event != nullptr && event->at("run_id") == json::Value(run_id) &&
               event->at("kind") == json::Value("tool.finished");
      });
      ASSERT_TRUE(finished) << session->program().stderr_text();
      EXPECT_EQ(finished->at("event").at("data").at("outcome"), json::Value("succeeded")) << json::to_string(*finished);
      break;
    }
    const std::string stalled = "/stalled/" + std::to_string(::getpid()) + "-" + std::to_string(round);
    const std::string run_id = navigate(*session, round, browser->pages().url(stalled));
    ASSERT_FALSE(run_id.empty());
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
      for (const auto& target : browser->pages().targets()) reached = reached || target == stalled;
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    session->program().kill();
    // The page's load may end now: its tab is the next start's to use.
    browser->pages().release_stalled();
    ASSERT_TRUE(reached) << "the step never reached the page server";
  }
}

}  // namespace browser_restart
}  // namespace
}  // namespace kovra::e2e

// One observation of a real GTK 3 application, end to end: `native.observe` over the runtime's
// stdio, the runtime asking its capture helper (a child process) for the accessibility walk or a
// frame of the shared screen, and the record it publishes back. The screen is shared once, through
// the helper's consent dialog answered over AT-SPI as the person would.
//
// It needs an X session. Started outside one, the program runs itself again inside a session of
// its own (scripts/x11-session: Xvfb, a session bus, a window manager); where no X server can be
// started it reports why and measures nothing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "desktop_session.hpp"
#include "e2e/desktop/installed_runtime.hpp"
#include "e2e/runtime_process.hpp"

namespace bench_desktop_observe {
namespace {

using namespace kovra;
using namespace std::chrono_literals;

// The fixture in front, the installed runtime started and the screen shared; `failure` says why
// not.
struct SharedDesktop {
  e2e::InstalledRuntime installed;
  std::unique_ptr<desktop_testing::Child> fixture;
  std::unique_ptr<e2e::RuntimeProcess> program;
  std::string failure;

  SharedDesktop() {
    if (!e2e::in_x_session()) {
      failure = "no X session: Xvfb is not installed, so none could be started";
      return;
    }
    fixture = std::make_unique<desktop_testing::Child>(std::vector<std::string>{KOVRA_FIXTURE_PROGRAM});
    if (!desktop_testing::wait_for_window("Kovra fixture")) {
      failure = "the GTK 3 fixture did not show its window";
      return;
    }
    program = std::make_unique<e2e::RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                                    installed.program().string());
    program->send(e2e::request("init", "runtime.init", e2e::init_params(installed.data_dir())));
    std::optional<json::Value> reply;
    while ((reply = program->read_json(60s)) && reply->as_object().contains("startup")) {
    }
    if (!reply || !reply->as_object().contains("result")) {
      failure = "runtime.init failed";
      return;
    }
    program->send(e2e::request("c", "native.connect"));
    if (!desktop_testing::press_accessible_button("kovra-consent-dialog", "Share")) {
      failure = "the consent dialog did not show";
      return;
    }
    reply = program->read_reply(150s);
    if (!reply || !reply->as_object().contains("result")) {
      failure = "native.connect failed: " + (reply ? json::to_string(*reply) : std::string("no reply"));
      return;
    }
    if (std::system("xdotool search --name 'Kovra fixture' windowactivate --sync >/dev/null 2>&1") != 0) {
      failure = "the fixture could not be brought to the front";
    }
  }
};

SharedDesktop& desktop() {
  static SharedDesktop shared;
  return shared;
}

void observe(benchmark::State& state, json::Object params) {
  auto& d = desktop();
  if (!d.failure.empty()) {
    state.SkipWithError(d.failure.c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    d.program->send(e2e::request("o", "native.observe", params));
    auto reply = d.program->read_reply(30s);
    if (!reply || !reply->as_object().contains("result")) {
      const std::string why = "native.observe failed: " + (reply ? json::to_string(*reply) : std::string("no reply"));
      state.SkipWithError(why.c_str());
      return;
    }
    bytes = json::to_string(*reply).size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The accessibility tree of the focused window, first page.
BENCHMARK_CAPTURE(observe, semantic, json::Object{{"projection", "semantic"}})->Unit(benchmark::kMillisecond);
// A screenshot of the shared 1920x1080 display, projected to 1600 px and encoded.
BENCHMARK_CAPTURE(observe, visual_png, json::Object{{"projection", "visual"}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(observe, visual_jpeg, json::Object{{"projection", "visual"}, {"format", "jpeg"}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_desktop_observe

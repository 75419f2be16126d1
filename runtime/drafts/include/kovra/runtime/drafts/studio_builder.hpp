#pragma once
// The Studio builder: the desktop app's builder script, run by its script host on a Studio folder
// (a draft's project folder, or the source of a Studio installed from downloaded code). The script
// compiles `core/index.ts` into `core/core.js` itself; the runtime only starts it, bounds it in time
// and output, and reads the one JSON answer it prints.
//
// The child runs in a process group of its own with the runtime's environment plus
// ELECTRON_RUN_AS_NODE=1, standard input and error on /dev/null and no working directory of its
// own. Every way out of a build (its answer, a failure, the time limit, the caller dropping the
// task) kills the whole group, so nothing the script started outlives the build.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::drafts {

// The failure texts of a build; each is also the error's code. A failure of the script's start
// carries the system's error as its cause (see `studio_package::cause_text`), and so does a parse
// failure (the reader's error), whose message is "studio_builder_failed (exit <status text>)".
inline constexpr std::string_view kBuilderUnavailable = "studio_builder_unavailable";
inline constexpr std::string_view kBuilderFailed = "studio_builder_failed";
inline constexpr std::string_view kBuildTimeout = "studio_build_timeout";
// A build given up by its caller through the token; the child is killed all the same.
inline constexpr std::string_view kBuildCancelled = "studio_build_cancelled";

// What bounds one build.
struct BuildLimits {
  std::chrono::milliseconds time{120'000};  // from just after the child started
  std::uint64_t max_output = 1'048'576;     // one byte more is read, then the build waits for the exit
};

// The product's limits; a test build also reads KOVRA_TEST_STUDIO_BUILD_MS to shorten the time.
BuildLimits build_limits();

// The script's answer: an object with a boolean `ok` and an array `errors`, whole and in its own
// order. `ok` false is a build that found problems, not a failure of the builder. The items of
// `errors` are passed on unread; the test builder and the draft check write them as
// {file, line, column, message}.
struct BuilderAnswer {
  json::Object value;

  bool ok() const { return value.at("ok").as_bool(); }
  const json::Array& errors() const { return value.at("errors").as_array(); }
};

// Runs `setting.builder` with `setting.node` on `folder`. The exit status has no other use: a
// script that exits non-zero after a good answer has built. Fails with one of the texts above, or
// with the read or wait error itself.
async::Task<Result<BuilderAnswer>> run_builder(std::shared_ptr<const async::Clock> clock,
                                               studios::BuilderSetting setting, std::filesystem::path folder,
                                               BuildLimits limits = build_limits(),
                                               async::CancellationToken cancel = {});

// The build of a caller holding the Studio service: "studio_builder_unavailable" when
// `runtime.init` gave no builder, else `run_builder` on the service's clock. A failure comes in the
// form a reply carries: its text whole, its cause written to the log.
async::Task<Result<BuilderAnswer>> build_folder(std::shared_ptr<studios::StudioService> service,
                                                std::filesystem::path folder, async::CancellationToken cancel = {});

}  // namespace kovra::runtime::drafts

// Frames per second of a 1920x1080 capture: the X screen read (XShm, on a display when there is
// one; its own X session when started outside one) and the helper's turning of a BGRA sample into
// an RGBA frame.

#include <benchmark/benchmark.h>

#include <vector>

#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/platform/clock.hpp"
#include "kovra/platform_linux/screen_reader.hpp"

namespace bench_capture_frames {
namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

void BM_ScreenRead1920x1080(benchmark::State& state) {
  auto reader = kovra::platform_linux::ScreenReader::open(kovra::platform::RectF{0, 0, kWidth, kHeight});
  std::vector<std::uint8_t> bgra;
  if (!reader || !reader->read(kWidth, kHeight, bgra)) {
    state.SkipWithError("no X display of at least 1920x1080");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->read(kWidth, kHeight, bgra));
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScreenRead1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameFromSample1920x1080(benchmark::State& state) {
  std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4, 0x5a);
  kovra::platform::CaptureSample sample{
      0, kovra::platform::PixelImage{kWidth, kHeight, kWidth * 4, kovra::platform::kPixelFormatBgra, bgra},
      kovra::platform::RectF{0, 0, kWidth, kHeight}, 1.0};
  kovra::platform::SteadyClock clock;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kovra::capture_helper::frame_from_sample(sample, clock.now()));
  }
  state.counters["frames_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameFromSample1920x1080)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_capture_frames

// The images of desktop observations: projecting a 3840x2160 frame to 1600x900, and encoding a
// 1600x900 screen as PNG, JPEG and WebP against the 5.9 MB cap. The input is a synthetic screen of
// flat panels, text-like stripes and a gradient, which compresses as real screens do.

#include <benchmark/benchmark.h>

#include "kovra/tools_computer/image.hpp"

namespace bench_observation_images {
namespace {

namespace image = kovra::tools_computer::image;

image::Rgba screen(std::uint32_t w, std::uint32_t h) {
  image::Rgba out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &out.pixels[(std::size_t{y} * w + x) * 4];
      const bool panel = x < w / 4;
      const bool text = !panel && (y / 12) % 3 == 0 && (x / 3) % 5 != 0;
      p[0] = panel ? 0x20 : text ? 0x10 : static_cast<std::uint8_t>(200 + (x * 40) / w);
      p[1] = panel ? 0x24 : text ? 0x10 : static_cast<std::uint8_t>(210 + (y * 30) / h);
      p[2] = panel ? 0x30 : text ? 0x10 : 0xf0;
      p[3] = 0xff;
    }
  }
  return out;
}

void BM_Project3840x2160To1600x900(benchmark::State& state) {
  const auto source = screen(3840, 2160);
  for (auto _ : state) {
    auto projected = image::project(source, {0, 0, 3840, 2160});
    benchmark::DoNotOptimize(projected);
  }
}
BENCHMARK(BM_Project3840x2160To1600x900)->Unit(benchmark::kMillisecond);

void BM_Encode1600x900(benchmark::State& state, const char* format) {
  const auto source = screen(1600, 900);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = image::encode(source, format);
    if (!encoded) {
      state.SkipWithError(encoded.error().message.c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["encoded_bytes"] = static_cast<double>(bytes);
  state.counters["share_of_cap"] = static_cast<double>(bytes) / image::kMaxEncodedBytes;
}
BENCHMARK_CAPTURE(BM_Encode1600x900, png, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode1600x900, jpeg, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode1600x900, webp, "webp")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_observation_images

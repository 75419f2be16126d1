// Preparing a noisy 8000 by 8000 RGBA PNG for the model: one decode, then shrink steps until it
// fits.

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kovra/tools_files/image_read.hpp"

namespace bench_files_image {
namespace {

const std::string& noisy_png() {
  static const std::string png = [] {
    if (VIPS_INIT("bench") != 0) std::abort();
    // The quick size still needs the prepare step to shrink it, at a sixteenth of the pixels.
    const int side = kovra::bench::sized(8000, 2000);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side * 4);
    std::mt19937 rng(3);
    for (auto& p : pixels) p = static_cast<unsigned char>(rng());
    VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), side, side, 4, VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    size_t length = 0;
    if (vips_pngsave_buffer(image, &buffer, &length, "compression", 1, nullptr) != 0) std::abort();
    g_object_unref(image);
    std::string out(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return out;
  }();
  return png;
}

void PrepareNoisyEightThousandSquarePng(benchmark::State& state) {
  const std::string& png = noisy_png();
  for (auto _ : state) {
    auto prepared = kovra::tools_files::image_read::prepare(png, "image/png");
    if (!prepared) state.SkipWithError(prepared.error().message.c_str());
    benchmark::DoNotOptimize(prepared);
    if (prepared) state.counters["side"] = prepared->width;
  }
}
BENCHMARK(PrepareNoisyEightThousandSquarePng)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(2, 1));

}  // namespace
}  // namespace bench_files_image

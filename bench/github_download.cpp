// A 512 MiB release asset through the GitHub client from the loopback GitHub (a redirect to a
// download host, then the body streamed into a file), with the process's peak resident memory,
// which must stay flat: no body is held whole. And the extraction of a 2000-entry zipball.

#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "bench_support.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/github/client.hpp"
#include "kovra/github/repository.hpp"
#include "support/github_peer.hpp"

namespace bench_github_download {
namespace {

using namespace kovra;
// The size is chosen in MiB and shifted to bytes: 512 << 20 is 536,870,912, and the quick 64 << 20
// is 67,108,864.
const std::uint64_t kAsset = kovra::bench::sized<std::uint64_t>(512, 64) << 20;

// Reads the kernel's high-water mark of resident memory, in KiB, or 0 when the field is not found.
// The mark does not drop when memory is released, so a caller interested in one stretch of work
// must subtract an earlier reading.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so the next word read is again a field name.
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// The random suffix keeps runs apart; the caller removes the folder.
std::filesystem::path scratch() {
  std::random_device random;
  auto path = std::filesystem::temp_directory_path() / ("kovra-bench-github-" + std::to_string(random()));
  std::filesystem::create_directories(path);
  return path;
}

github::client::Client client_for(const testing::GithubPeer& peer) {
  auto client = *github::client::make_client("bench");
  std::string mapping = peer.connect_to();
  // A view into mapping, which must outlive the loop. A mapping "a,b" yields the entries "a" and
  // "b"; without a comma the whole text is one entry.
  std::string_view rest = mapping;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    client.connect_to.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  client.ca_file = peer.ca_file().string();
  return client;
}

void BM_AssetDownload512MiB(benchmark::State& state) {
  const auto dir = scratch();
  const auto asset = dir / "asset.bin";
  {
    // The inner scope closes the stream, so the whole file is flushed before the peer is asked for
    // it.
    std::ofstream out(asset, std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (std::uint64_t i = 0; i < (kAsset >> 20); ++i) out << block;
  }
  testing::GithubPeer peer;
  testing::GithubRoute body;
  body.file = asset;
  // The API path answers with a redirect, and the second route serves the file under the host that
  // redirect names.
  peer.route("/repos/o/r/releases/assets/1", testing::GithubRoute::moved("https://objects.githubusercontent.com/1"));
  peer.route("/1", body, "objects.githubusercontent.com");
  auto client = std::make_shared<const github::client::Client>(client_for(peer));
  async::Runtime runtime;
  // Read after the asset is written and the peer set up, so their peak is already in the baseline.
  const long before = peak_resident_kib();
  for (auto _ : state) {
    auto got = runtime.block_on(github::client::download(client, "https://api.github.com/repos/o/r/releases/assets/1",
                                                         nullptr, dir / "out.bin", kAsset,
                                                         std::string(github::client::kAssetAccept),
                                                         runtime.blocking_executor()));
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAsset));
  state.counters["peak_rss_mib"] = static_cast<double>(peak_resident_kib()) / 1024.0;
  // Zero growth means the downloads never rose above the peak reached before the loop.
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_resident_kib() - before) / 1024.0;
  std::filesystem::remove_all(dir);
}
// Wall time is used because the calling thread may spend the download waiting in block_on, which
// its CPU time would not show.
BENCHMARK(BM_AssetDownload512MiB)->Unit(benchmark::kMillisecond)->Iterations(kovra::bench::sized(3, 1))->UseRealTime();

void BM_ExtractZipball2000Entries(benchmark::State& state) {
  const auto dir = scratch();
  const auto archive = dir / "source.zip";
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  const std::string content(4096, 'z');
  for (int i = 0; i < 2000; ++i) {
    // The last argument of zip_source_buffer, 1, hands the buffer to libzip, which releases it
    // with free; each entry therefore needs its own malloc copy.
    void* copy = std::malloc(content.size());
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), 1);
    // The remainder spreads the files over 40 folders of 50; entry 41 becomes dir1/file41.txt.
    const std::string name = "o-r-abc1234/dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt";
    zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  // libzip writes the archive out only here, so this must come before the first extraction.
  zip_close(zip);
  for (auto _ : state) {
    // Clearing the previous tree is left out of the timing, and every iteration extracts into an
    // empty folder.
    state.PauseTiming();
    std::filesystem::remove_all(dir / "tree");
    std::filesystem::create_directories(dir / "tree");
    state.ResumeTiming();
    // The entries hold 2000 * 4096 = 8,192,000 bytes in all, well below the 64 MiB passed here.
    auto got = github::repo::extract_zipball(archive, dir / "tree", 2000, std::uint64_t{64} << 20);
    if (!got) state.SkipWithError(got.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExtractZipball2000Entries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_github_download

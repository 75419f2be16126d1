// Writing and hashing a large message: an 8 MB message holding a 7.9 MB base64 image, our compact
// writer (into a buffer and straight into SHA-256) side by side with Boost.JSON's serializer over
// the same value.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/sha256.hpp"

namespace bench_json_write {
namespace {

using kovra::agent_types::context::Message;
using kovra::agent_types::context::Part;

// Built once, on the first call, and then shared by reference; callers fetch it before their loops
// so that the construction is not timed.
const Message& big_message() {
  static const Message message = [] {
    // 7,900,000 / 4 * 3 is 5,925,000 bytes, a multiple of three, so base64 turns them into exactly
    // 7,900,000 characters without padding.
    std::string bytes(7'900'000 / 4 * 3, '\0');
    // A fixed seed gives the same image on every run, which keeps timings comparable. The unsigned
    // arithmetic wraps modulo 2^32 by definition.
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1103515245u + 12345u;
      // The top byte is taken because the low bits of such a generator repeat after short periods.
      b = static_cast<char>(x >> 24);
    }
    // A long run that needs no escaping, then a tail with four characters that do: the newline,
    // two quotes and the tab.
    Message m = Message::from_text("user", std::string(90'000, 'w') + "\n\"quoted\"\ttext");
    m.parts.emplace_back(Part::Image{"image/png", kovra::base64::encode(bytes)});
    kovra::json::Object args;
    args["path"] = "/tmp/some/file.txt";
    args["lines"] = kovra::json::Array{1, 2, 3, 4.5};
    m.parts.emplace_back(Part::Call{"call-1", "files_read", args, std::nullopt});
    return m;
  }();
  return message;
}

// The conversion from message to value is done once here, so the benchmarks that use it time the
// writing alone.
const kovra::json::Value& big_value() {
  static const kovra::json::Value value = big_message().to_value();
  return value;
}

// Writes the whole message just to learn its length, so it is called after the timed loops. The
// value benchmarks use it too, which gives all of them the same byte count per iteration.
std::size_t message_size() {
  std::string out;
  kovra::json::StringSink sink(out);
  big_message().to_json(sink);
  return out.size();
}

// A message whose text is itself JSON, as a description of collected requests is: a quote every
// few bytes, so the writer's escapes, not its clean runs, set the pace.
const Message& quoted_message() {
  static const Message message = [] {
    std::string text = "Sources\n{\"projected\":[";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) text += ',';
      // Sequences run from 1000 to 2998 in steps of two, always four digits, so each record has
      // the same length.
      text += R"({"sequence":)" + std::to_string(1000 + 2 * i) +
              R"(,"active":false,"sha256":"8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92",)"
              R"("run_id":"5f0c2a9e-4d1b-4c3e-9a7f-2b8d6e1f0a3c","run_status":"completed"})";
    }
    text += "]}";
    return Message::from_text("user", std::move(text));
  }();
  return message;
}

void BM_QuotedTextToJson(benchmark::State& state) {
  const Message& m = quoted_message();
  std::size_t size = 0;
  for (auto _ : state) {
    // A fresh string each time, so growing the buffer is part of the measured cost, as it is for a
    // caller who starts with none.
    std::string out;
    kovra::json::StringSink sink(out);
    m.to_json(sink);
    // Each iteration writes the same text, so the last size stands for all of them in the byte
    // total below.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_QuotedTextToJson)->Unit(benchmark::kMicrosecond);

void BM_QuotedTextHashStreamed(benchmark::State& state) {
  const Message& m = quoted_message();
  for (auto _ : state) {
    kovra::Sha256 hash;
    // The hash itself is the sink here: the writer's output goes into the digest without first
    // being gathered in a string.
    m.to_json(hash);
    auto digest = hash.finish();
    benchmark::DoNotOptimize(digest.data());
  }
}
BENCHMARK(BM_QuotedTextHashStreamed)->Unit(benchmark::kMicrosecond);

void BM_MessageToJson(benchmark::State& state) {
  const Message& m = big_message();
  for (auto _ : state) {
    std::string out;
    kovra::json::StringSink sink(out);
    m.to_json(sink);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_size()));
}
BENCHMARK(BM_MessageToJson)->Unit(benchmark::kMillisecond);

void BM_ValueToJson(benchmark::State& state) {
  const auto& v = big_value();
  for (auto _ : state) {
    std::string out = kovra::json::to_string(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_size()));
}
BENCHMARK(BM_ValueToJson)->Unit(benchmark::kMillisecond);

void BM_BoostSerialize(benchmark::State& state) {
  const auto& v = big_value();
  for (auto _ : state) {
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_size()));
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

// The counterpart of BM_BoostSerializeThenHash: both end in a digest, but this one never holds the
// serialized message in full.
void BM_MessageHashStreamed(benchmark::State& state) {
  const Message& m = big_message();
  for (auto _ : state) {
    kovra::Sha256 hash;
    m.to_json(hash);
    auto digest = hash.finish();
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_size()));
}
BENCHMARK(BM_MessageHashStreamed)->Unit(benchmark::kMillisecond);

void BM_BoostSerializeThenHash(benchmark::State& state) {
  const auto& v = big_value();
  for (auto _ : state) {
    // The complete text must exist before hashing starts, so the time includes allocating and
    // filling about 8 MB.
    std::string out = boost::json::serialize(v);
    auto digest = kovra::sha256(out);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message_size()));
}
BENCHMARK(BM_BoostSerializeThenHash)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_json_write

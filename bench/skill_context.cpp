// The skill context of one model request for a run holding active skills whose packages are at
// the size limit (10 MiB each, SKILL.md plus resources): every activated revision is checked by
// rebuilding it (base64 decode, SHA-256, front matter, name rules) before its body is placed.
// Argument: the number of active skills. Also the build of one such package from its files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/context.hpp"
#include "kovra/agent_skills/package.hpp"

namespace bench_skill_context {
namespace {

using namespace kovra::agent_skills;

PackageFiles package(int n) {
  PackageFiles files;
  files["SKILL.md"] = "---\nname: skill-" + std::to_string(n) +
                      "\ndescription: Works with large reference tables.\n---\n" + std::string(64 * 1024, 'i') + "\n";
  std::string resource(1024 * 1024, 'r');
  for (int i = 0; i < 9; ++i) files["tables/part-" + std::to_string(i) + ".csv"] = resource;
  return files;
}

void BM_Project(benchmark::State& state) {
  std::vector<SkillRevision> active;
  std::vector<SkillDescriptor> catalog;
  for (int i = 0; i < state.range(0); ++i) {
    active.push_back(SkillRevision::from_files("local", "s" + std::to_string(i), "", package(i)).value());
    catalog.push_back(active.back().descriptor);
  }
  for (auto _ : state) {
    auto context = project(catalog, active);
    if (!context) state.SkipWithError("project failed");
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_Project)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void BM_FromFiles(benchmark::State& state) {
  const PackageFiles files = package(0);
  for (auto _ : state) {
    auto revision = SkillRevision::from_files("local", "s", "", files);
    benchmark::DoNotOptimize(revision);
  }
}
BENCHMARK(BM_FromFiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_skill_context

// Installing skills from a git repository end to end over stdio: `skill.git.inspect` of a
// repository of 1,000 files (five skills of 200 files, the most one skill may hold) on the
// loopback git server, `skill.operation` polled until ready, then `skill.git.install` of all five.

#include <benchmark/benchmark.h>

#include <thread>

#include "bench_support.hpp"
#include "e2e/runtime_process.hpp"
#include "support/git_peer.hpp"

namespace bench_skill_git_install {
namespace {

using namespace std::chrono_literals;
using namespace kovra;

// Lines that are not the wanted reply are read and dropped, so a caller must await one request
// before it sends the next. Each read gets its own 120 seconds, so unrelated lines prolong the
// wait; once a read yields nothing, the result is a null value.
json::Value reply_to(e2e::RuntimeProcess& program, const std::string& id) {
  while (auto line = program.read_reply(120s)) {
    if (line->is_object() && line->as_object().contains("id") && line->at("id") == json::Value(id)) return *line;
  }
  return nullptr;
}

// One program and one data folder serve all iterations, so from the second on the same skills have
// been installed there before.
void BM_SkillGitInstall1000Files(benchmark::State& state) {
  testing::GitPeer peer;
  testing::FixtureFiles files;
  for (int skill = 0; skill < kovra::bench::sized(5, 2); ++skill) {
    const std::string name = "skill" + std::to_string(skill);
    files["skills/" + name + "/SKILL.md"] = {"---\nname: " + name + "\ndescription: Bench.\n---\nBody.\n"};
    // With SKILL.md these 199 make 200 files per skill. The letter repeats every 26 files (f0 and
    // f26 are both all 'a'), so the data files hold only 26 different contents.
    for (int i = 0; i < 199; ++i) {
      files["skills/" + name + "/data/f" + std::to_string(i) + ".txt"] = {
          std::string(512, static_cast<char>('a' + i % 26))};
    }
  }
  peer.publish("bench", files);
  e2e::TempDir data;
  e2e::RuntimeProcess program({}, {"HOME=" + peer.home().string()});
  program.send(e2e::request("init", "runtime.init", e2e::init_params(data.path())));
  // Awaited ahead of the loop, which keeps the program's start out of the timing.
  reply_to(program, "init");
  int next = 0;
  for (auto _ : state) {
    // One counter feeds all three prefixes, so no id recurs: i1, p2, p3, n4, then i5.
    const std::string inspect_id = "i" + std::to_string(++next);
    program.send(e2e::request(inspect_id, "skill.git.inspect", json::Object{{"url", peer.url("bench")}}));
    const auto operation = reply_to(program, inspect_id).at("result").at("operation_id");
    json::Value result;
    for (;;) {
      const std::string poll_id = "p" + std::to_string(++next);
      program.send(e2e::request(poll_id, "skill.operation", json::Object{{"operation_id", operation}}));
      result = reply_to(program, poll_id).at("result");
      // Failure ends the polling too; the check after the loop tells it from ready.
      if (result.at("status") != json::Value("fetching")) break;
      std::this_thread::sleep_for(5ms);
    }
    if (result.at("status") != json::Value("ready")) {
      state.SkipWithError("inspection failed");
      break;
    }
    json::Array ids;
    for (const auto& candidate : result.at("candidates").as_array()) ids.push_back(candidate.at("descriptor").at("id"));
    const std::string install_id = "n" + std::to_string(++next);
    program.send(e2e::request(install_id, "skill.git.install",
                              json::Object{{"operation_id", operation}, {"skill_ids", std::move(ids)}}));
    const auto installed = reply_to(program, install_id);
    // The object test comes first because a missing reply is null.
    if (!installed.is_object() || !installed.as_object().contains("result")) {
      state.SkipWithError("install failed");
      break;
    }
  }
  program.close_input();
  program.wait_exit();
}
// Real time, since the work happens in other processes whose CPU time this one's clock would miss.
BENCHMARK(BM_SkillGitInstall1000Files)->Unit(benchmark::kSecond)->Iterations(kovra::bench::sized(3, 1))->UseRealTime();

}  // namespace
}  // namespace bench_skill_git_install

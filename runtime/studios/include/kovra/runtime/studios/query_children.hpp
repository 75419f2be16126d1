#pragma once
// The children that run the agent's queries on a Studio's stores. Starting the worker in its
// sandbox costs several times what a query does, so the child of a run's query on a Studio is kept
// for that run's next query on the same Studio: each query still opens its own read-only
// connection there (the authorizer, the limits and the shut functions set anew), under the same
// deadline, after which the runtime ends the child, and within the child's own memory bounds. A
// child is kept only after it answered one whole line in time and said it can take more. It ends
// with its run, when its Studio's install changes (uninstalled, upgraded, restored, its access
// changed), after kQueryChildIdle unused, at a fault of its own, and with the service; should the
// runtime itself die, the sandbox dies with it.
//
// What the runtime reads of an answer is one line of at most kQueryAnswerLine bytes: a child that
// says more is ended, and nothing is built from what it said.
//
// `run` blocks (for the blocking pool); the other calls end children, which blocks briefly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/studio_stores/store_query.hpp"

namespace kovra::runtime::studios {

// The Studio a query is for, as its sandbox needs it.
struct QueryPlace {
  std::string install_id;
  std::filesystem::path package_folder;
  std::filesystem::path data_folder;
};

// How long a kept child may wait unused before it is ended (by the idle reaper's next pass).
inline constexpr std::chrono::seconds kQueryChildIdle{60};

// The answer's line: the answer and the few members around it, or a failure.
inline constexpr std::size_t kQueryAnswerLine = studio_stores::kQueryAnswerBytes + 65536;

class QueryChildren {
 public:
  QueryChildren();
  ~QueryChildren();
  QueryChildren(const QueryChildren&) = delete;
  QueryChildren& operator=(const QueryChildren&) = delete;

  // One query job (its line, studio_stores::job_text) for `run_id` on the Studio of `place`, in the
  // run's kept child of that Studio or a new one. A child ended at the deadline answers
  // `studio_query_timeout`, like a query its progress handler stopped.
  Result<json::Object> run(std::string_view run_id, const QueryPlace& place, const std::string& job);

  void end_run(std::string_view run_id);
  // Also marks the children of the install's queries in progress, so that none of them is kept.
  void end_install(std::string_view install_id);
  // The children unused for at least `idle`.
  void end_idle(std::chrono::steady_clock::duration idle);

 private:
  struct Kept;

  std::unique_ptr<Kept> take(std::string_view run_id, const QueryPlace& place);
  std::uint64_t epoch(const std::string& install_id);
  void give_back(std::unique_ptr<Kept> kept);
  // Takes out those of the kept children `ending` picks, under the lock; the caller ends them once
  // it is released.
  template <typename Pick>
  std::vector<std::unique_ptr<Kept>> pick_out(Pick ending);

  std::mutex lock_;
  std::vector<std::unique_ptr<Kept>> kept_;
  // Bumped by end_install: a child started under an older count is not kept.
  std::map<std::string, std::uint64_t, std::less<>> epochs_;
  // The runs end_run ended, and when, until end_idle forgets them: a query they left is not kept.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> ended_runs_;
};

}  // namespace kovra::runtime::studios

// The agent's queries in children kept for a run's next query on the same Studio.

#include "kovra/runtime/studios/query_children.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "kovra/runtime/studios/store_sql.hpp"
#include "kovra/studio_stores/store_job_lines.hpp"
#include "store_job_child.hpp"

namespace kovra::runtime::studios {
namespace {

namespace stores = studio_stores;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;

enum class Heard {
  line,       // one whole line, and nothing after it
  more,       // one whole line and more bytes behind it: the line is read, the child not kept
  ended,      // the output ended before a whole line
  timed_out,  // the deadline passed first
  too_much,   // the line grew past kQueryAnswerLine
};

struct Conversation {
  Heard heard = Heard::ended;
  std::string line;
};

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

// Reads what the output holds into `got`; the end of the conversation once a line is whole, the
// output ended or the cap is passed.
std::optional<Heard> read_some(int fd, std::string& got) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::nullopt;
      return Heard::ended;
    }
    if (n == 0) return Heard::ended;
    const std::size_t before = got.size();
    got.append(chunk, static_cast<std::size_t>(n));
    if (const auto end = got.find('\n', before); end != std::string::npos) {
      const bool behind = end + 1 < got.size();
      got.resize(end);
      return behind ? Heard::more : Heard::line;
    }
    if (got.size() > kQueryAnswerLine) return Heard::too_much;
  }
}

// Gives the child the job and reads its one line, within the deadline.
Conversation converse(const StoreChild& child, const std::string& job, Clock::time_point deadline) {
  QuietPipe quiet;
  const std::string input = job + "\n";
  std::size_t written = 0;
  Conversation out;
  for (;;) {
    if (Clock::now() >= deadline) {
      out.heard = Heard::timed_out;
      return out;
    }
    const bool writing = written < input.size();
    pollfd fds[2] = {{child.output.get(), POLLIN, 0}, {writing ? child.input.get() : -1, POLLOUT, 0}};
    if (::poll(fds, 2, millis_until(deadline)) < 0 && errno != EINTR) {
      out.heard = Heard::ended;
      return out;
    }
    if (writing && fds[1].revents != 0) {
      const ssize_t n = ::write(child.input.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that no longer reads says so by ending its output.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
    }
    if (fds[0].revents != 0) {
      if (auto heard = read_some(child.output.get(), out.line)) {
        out.heard = *heard;
        if (*heard != Heard::line && *heard != Heard::more) out.line.clear();
        return out;
      }
    }
  }
}

// The refusal of a query whose child gave no answer the runtime takes.
constexpr std::string_view kNoAnswer = "the query ended without an answer";

// Whether the process its descriptor names has ended, asked without waiting.
bool has_ended(int pidfd) {
  pollfd ended{pidfd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&ended, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready != 0;
}

bool same_place(const QueryPlace& a, const QueryPlace& b) {
  return a.install_id == b.install_id && a.package_folder == b.package_folder && a.data_folder == b.data_folder;
}

}  // namespace

struct QueryChildren::Kept {
  std::string run_id;
  QueryPlace place;
  std::uint64_t epoch = 0;
  StoreChild child;
  Clock::time_point last_use;

  Kept(std::string run, QueryPlace where, std::uint64_t count, StoreChild started)
      : run_id(std::move(run)), place(std::move(where)), epoch(count), child(std::move(started)) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  // Every way a child leaves the table, or a query's hands, ends it.
  ~Kept() {
    if (child.process.pid > 0) end_store_child(child.process);
  }
};

QueryChildren::QueryChildren() = default;

QueryChildren::~QueryChildren() = default;

std::unique_ptr<QueryChildren::Kept> QueryChildren::take(std::string_view run_id, const QueryPlace& place) {
  std::unique_ptr<Kept> found;
  {
    std::lock_guard guard(lock_);
    const auto at = std::find_if(kept_.begin(), kept_.end(), [&](const auto& kept) {
      return kept->run_id == run_id && same_place(kept->place, place);
    });
    if (at == kept_.end()) return nullptr;
    found = std::move(*at);
    kept_.erase(at);
  }
  // One that died while it waited (killed from outside) is no use.
  if (has_ended(found->child.process.pidfd.get())) return nullptr;
  return found;
}

std::uint64_t QueryChildren::epoch(const std::string& install_id) {
  std::lock_guard guard(lock_);
  const auto at = epochs_.find(install_id);
  return at == epochs_.end() ? 0 : at->second;
}

void QueryChildren::give_back(std::unique_ptr<Kept> kept) {
  kept->last_use = Clock::now();
  std::unique_ptr<Kept> spare;
  {
    std::lock_guard guard(lock_);
    const auto at = epochs_.find(kept->place.install_id);
    const std::uint64_t now = at == epochs_.end() ? 0 : at->second;
    const bool twin = std::any_of(kept_.begin(), kept_.end(), [&](const auto& other) {
      return other->run_id == kept->run_id && same_place(other->place, kept->place);
    });
    // A second child of the same run and Studio (two queries at once) is not kept, nor one whose
    // run ended while it answered (a call the run gave up on).
    if (kept->epoch == now && !twin && !ended_runs_.contains(kept->run_id)) {
      kept_.push_back(std::move(kept));
      return;
    }
    spare = std::move(kept);
  }
}

Result<json::Object> QueryChildren::run(std::string_view run_id, const QueryPlace& place, const std::string& job) {
  auto kept = take(run_id, place);
  if (!kept) {
    const std::uint64_t count = epoch(place.install_id);
    KOVRA_TRY(auto started, start_store_child(JobSandbox{place.install_id, place.package_folder, place.data_folder}));
    kept = std::make_unique<Kept>(std::string(run_id), place, count, std::move(started));
  }
  const auto deadline = Clock::now() + stores::kQueryDeadline + kStoreJobGrace;
  auto said = converse(kept->child, job, deadline);
  switch (said.heard) {
    case Heard::timed_out:
      return Error::coded(stores::kQueryTimeout);
    case Heard::too_much:
      return Error::coded(stores::kQueryInvalid, std::string(stores::kQueryInvalid) +
                                                     ": the answer is longer than the " +
                                                     std::to_string(kQueryAnswerLine) + " bytes an answer may take");
    case Heard::ended:
      return Error::coded(stores::kQueryInvalid, std::string(stores::kQueryInvalid) + ": " + std::string(kNoAnswer));
    case Heard::line:
    case Heard::more:
      break;
  }
  stores::JobReadout readout;
  stores::read_line(said.line, readout);
  said.line = std::string();
  if (!readout.outcome) {
    return Error::coded(stores::kQueryInvalid, std::string(stores::kQueryInvalid) + ": " + std::string(kNoAnswer));
  }
  if (said.heard == Heard::line && !readout.last) give_back(std::move(kept));
  return std::move(*readout.outcome);
}

template <typename Pick>
std::vector<std::unique_ptr<QueryChildren::Kept>> QueryChildren::pick_out(Pick ending) {
  std::vector<std::unique_ptr<Kept>> out;
  for (auto at = kept_.begin(); at != kept_.end();) {
    if (ending(**at)) {
      out.push_back(std::move(*at));
      at = kept_.erase(at);
    } else {
      ++at;
    }
  }
  return out;
}

void QueryChildren::end_run(std::string_view run_id) {
  std::vector<std::unique_ptr<Kept>> ending;
  std::lock_guard guard(lock_);
  ended_runs_.insert_or_assign(std::string(run_id), Clock::now());
  ending = pick_out([&](const Kept& kept) { return kept.run_id == run_id; });
}

void QueryChildren::end_install(std::string_view install_id) {
  std::vector<std::unique_ptr<Kept>> ending;
  std::lock_guard guard(lock_);
  ++epochs_[std::string(install_id)];
  ending = pick_out([&](const Kept& kept) { return kept.place.install_id == install_id; });
}

void QueryChildren::end_idle(Clock::duration idle) {
  const auto now = Clock::now();
  std::vector<std::unique_ptr<Kept>> ending;
  std::lock_guard guard(lock_);
  ending = pick_out([&](const Kept& kept) { return now - kept.last_use >= idle; });
  // A query outlives its run's end by its deadline at most.
  std::erase_if(ended_runs_, [&](const auto& ended) { return now - ended.second >= idle; });
}

}  // namespace kovra::runtime::studios

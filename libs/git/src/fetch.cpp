// The shallow fetch of one commit, the tree listing and the file reads.

#include "kovra/git/fetch.hpp"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <sys/random.h>
#include <sys/stat.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/git/size_watch.hpp"

namespace kovra::git {
namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameAttempts = 65536;
constexpr std::string_view kNamePrefix = "fetch-";
constexpr std::size_t kSuffixLength = 6;

std::string random_suffix() {
  unsigned char bytes[kSuffixLength];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix.push_back(kNameAlphabet[byte % kNameAlphabet.size()]);
  return suffix;
}

bool is_fetch_name(std::string_view name) {
  if (name.size() != kNamePrefix.size() + kSuffixLength || !name.starts_with(kNamePrefix)) return false;
  return name.substr(kNamePrefix.size()).find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

Error at_path(int error_number, const std::filesystem::path& path) {
  const Error error = fd::os_error(error_number);
  return error.with_message(error.message + " at path \"" + path.string() + "\"");
}

Result<void> make_parents(const std::filesystem::path& staging) {
  std::error_code failure;
  std::filesystem::create_directories(staging, failure);
  if (failure) return at_path(failure.value(), staging);
  return ok();
}

Result<std::string> commit_of(const std::string& output) {
  if (!unicode::is_valid_utf8(output)) return Error::coded(kCommitInvalid);
  const auto trimmed = unicode::trim(output);
  if (!object_id(trimmed)) return Error::coded(kCommitInvalid);
  return std::string(trimmed);
}

// init, fetch and rev-parse; the commit id.
async::Task<Result<std::string>> fetch_sequence(GitContext context, std::filesystem::path directory, std::string url,
                                                std::string reference, std::optional<HttpAuth> auth, GitLimits limits,
                                                async::CancellationToken token) {
  std::vector<std::string> init_arguments = {"init", "--bare", "--template="};
  auto initing = run_git(context, directory, std::move(init_arguments), limits, kSmallOutput, std::nullopt, token);
  auto init = co_await std::move(initing);
  if (!init) co_return init.error();
  std::vector<std::string> fetch_arguments = {"fetch", "--depth=1", "--no-tags", "--no-recurse-submodules",
                                              "--",    url,         reference};
  auto fetching = run_git(context, directory, std::move(fetch_arguments), limits, kSmallOutput, std::move(auth), token);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return fetched.error();
  std::vector<std::string> parse_arguments = {"rev-parse", "FETCH_HEAD^{commit}"};
  auto parsing = run_git(context, directory, std::move(parse_arguments), limits, kCommitOutput, std::nullopt, token);
  auto parsed = co_await std::move(parsing);
  if (!parsed) co_return parsed.error();
  co_return commit_of(*parsed);
}

}  // namespace

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<std::filesystem::path> make_fetch_directory(const std::filesystem::path& staging) {
  KOVRA_TRY_VOID(make_parents(staging));
  for (std::size_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto candidate = staging / (std::string(kNamePrefix) + random_suffix());
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return at_path(errno, candidate);
  }
  return Error::coded("io", "too many temporary files exist at path \"" + staging.string() + "\"");
}

void remove_fetch_directories(const std::filesystem::path& staging) {
  std::error_code ec;
  std::vector<std::filesystem::path> left;
  for (auto it = std::filesystem::directory_iterator(staging, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (is_fetch_name(it->path().filename().native())) left.push_back(it->path());
  }
  for (const auto& folder : left) {
    std::error_code ignored;
    if (std::filesystem::symlink_status(folder, ignored).type() != std::filesystem::file_type::directory) continue;
    std::filesystem::remove_all(folder, ignored);
  }
}

struct FetchedRepository::State {
  GitContext context;
  std::string url;
  std::string reference;
  std::string commit;
  GitLimits limits;
  std::shared_ptr<TemporaryDirectory> directory;
  async::CancellationToken cancel;
  // The one-time listing: whoever holds the permit lists; the others wait for it.
  async::Notify turn = [] {
    async::Notify permit;
    permit.notify();
    return permit;
  }();
  std::mutex lock;
  std::shared_ptr<const std::vector<TreeEntry>> tree;
};

FetchedRepository::FetchedRepository(GitContext context, std::string url, std::string reference, std::string commit,
                                     GitLimits limits, std::shared_ptr<TemporaryDirectory> directory,
                                     async::CancellationToken cancel)
    : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
  state_->url = std::move(url);
  state_->reference = std::move(reference);
  state_->commit = std::move(commit);
  state_->limits = limits;
  state_->directory = std::move(directory);
  state_->cancel = std::move(cancel);
}

namespace {

async::Task<Result<std::shared_ptr<const std::vector<TreeEntry>>>> list_tree(
    std::shared_ptr<FetchedRepository::State> state) {
  using Listing = std::shared_ptr<const std::vector<TreeEntry>>;
  if (state->cancel.is_cancelled()) co_return Error::coded(kCancelled);
  {
    std::lock_guard guard(state->lock);
    if (state->tree) co_return Listing(state->tree);
  }
  const bool turn = co_await state->turn.wait(state->cancel);
  if (!turn) co_return Error::coded(kCancelled);
  struct Release {
    const async::Notify& turn;
    ~Release() { turn.notify(); }
  } release{state->turn};
  {
    std::lock_guard guard(state->lock);
    if (state->tree) co_return Listing(state->tree);
  }
  std::vector<std::string> arguments = {"ls-tree", "-r", "-z", "--full-tree", state->commit};
  auto listing_task = run_git(state->context, state->directory->path(), std::move(arguments), state->limits,
                              state->limits.max_output_bytes, std::nullopt, state->cancel);
  auto output = co_await std::move(listing_task);
  if (!output) co_return output.error();
  auto entries = parse_tree(*output);
  if (!entries) co_return entries.error();
  auto listing = std::make_shared<const std::vector<TreeEntry>>(std::move(*entries));
  std::lock_guard guard(state->lock);
  state->tree = listing;
  co_return Listing(listing);
}

async::Task<Result<std::string>> read_file(std::shared_ptr<FetchedRepository::State> state, std::string path,
                                           std::uint64_t max_bytes) {
  auto listed = co_await list_tree(state);
  if (!listed) co_return listed.error();
  const TreeEntry* found = nullptr;
  for (const auto& entry : **listed) {
    if (entry.path == path) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) co_return Error::coded(kPathNotFound);
  if (found->kind == EntryKind::Submodule) co_return Error::coded(kNotBlob);
  std::vector<std::string> arguments = {"cat-file", "blob", found->object};
  auto reading = run_git(state->context, state->directory->path(), std::move(arguments), state->limits, max_bytes,
                         std::nullopt, state->cancel);
  co_return co_await std::move(reading);
}

}  // namespace

const std::string& FetchedRepository::url() const { return state_->url; }
const std::string& FetchedRepository::reference() const { return state_->reference; }
const std::string& FetchedRepository::commit() const { return state_->commit; }
const std::filesystem::path& FetchedRepository::directory() const { return state_->directory->path(); }

async::Task<Result<std::shared_ptr<const std::vector<TreeEntry>>>> FetchedRepository::tree() const {
  return list_tree(state_);
}

async::Task<Result<std::string>> FetchedRepository::read(std::string path, std::uint64_t max_bytes) const {
  return read_file(state_, std::move(path), max_bytes);
}

async::Task<Result<FetchedRepository>> fetch(GitContext context, std::filesystem::path staging, std::string url,
                                             std::string reference, std::optional<HttpAuth> auth, GitLimits limits,
                                             async::CancellationToken cancel) {
  auto made = make_fetch_directory(staging);
  if (!made) co_return made.error();
  auto directory = std::make_shared<TemporaryDirectory>(*made);
  const auto executor = co_await boost::asio::this_coro::executor;

  auto child_token = cancel.child();
  auto too_large = std::make_shared<std::atomic<bool>>(false);
  std::optional<Result<std::string>> sequence;
  bool timed_out = false;
  {
    async::CancellationToken watch_stop;
    AbortTask watch(watch_stop);
    auto watching = watch_size(context.clock, context.blocking, directory->path(), limits.max_repository_bytes,
                               too_large, child_token, watch_stop);
    (void)async::spawn(executor, std::move(watching));
    const auto deadline = async::after(context.clock->now(), limits.fetch_timeout);
    auto sequence_task =
        fetch_sequence(context, directory->path(), url, reference, std::move(auth), limits, child_token);
    auto running = async::spawn(executor, std::move(sequence_task));
    {
      async::detail::SleepSource timer(*context.clock, deadline);
      async::detail::Wait wait;
      wait.arm(running.source());
      wait.arm(timer);
      co_await wait.fired();
    }
    if (!running.finished()) {
      timed_out = true;
      child_token.cancel();
    }
    auto joined = co_await running.join();
    if (joined.ok()) {
      sequence = std::move(joined).value();
    } else {
      sequence = Error::coded("git_fetch_failed", joined.what());
    }
  }
  const auto limit = limits.max_repository_bytes;
  const auto path = directory->path();
  auto measure = [path, limit] { return directory_bytes(path, limit); };
  auto measuring = async::run_blocking(context.blocking, std::move(measure));
  const auto measured = co_await std::move(measuring);
  if (too_large->load() || measured > limit) co_return Error::coded(kRepositoryTooLarge);
  if (!timed_out && !*sequence) co_return sequence->error();
  if (timed_out) {
    if (cancel.is_cancelled()) co_return Error::coded(kCancelled);
    co_return Error::coded(kFetchTimeout);
  }
  FetchedRepository repository(std::move(context), std::move(url), std::move(reference), std::move(**sequence), limits,
                               std::move(directory), std::move(cancel));
  co_return repository;
}

}  // namespace kovra::git

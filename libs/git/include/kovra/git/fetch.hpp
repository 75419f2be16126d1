#pragma once
// One commit of a repository, fetched shallowly into a temporary bare repository under a staging
// folder: the fetch runs under a size watch, a time limit for the whole sequence and the caller's
// token. The repository lists its tree once and reads single files by path; dropping it deletes the
// temporary folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/git/git_runner.hpp"
#include "kovra/git/http_auth.hpp"
#include "kovra/git/tree_entries.hpp"

namespace kovra::git {

inline constexpr std::string_view kCommitInvalid = "git_commit_invalid";
inline constexpr std::string_view kRepositoryTooLarge = "git_repository_too_large";
inline constexpr std::string_view kFetchTimeout = "git_fetch_timeout";
inline constexpr std::string_view kPathNotFound = "git_path_not_found";
inline constexpr std::string_view kNotBlob = "git_not_blob";

inline constexpr std::uint64_t kSmallOutput = 10000;
inline constexpr std::uint64_t kCommitOutput = 128;

// The temporary repository's folder; removed with its contents when the last holder drops it.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a new folder "fetch-" + six random letters or digits inside `staging` (created first with
// its parents), drawing another name on a clash.
Result<std::filesystem::path> make_fetch_directory(const std::filesystem::path& staging);

// Removes from `staging` every folder named as `make_fetch_directory` names them, with all it
// holds: what fetches of a killed process left. Nothing else in `staging` is touched, and a
// symbolic link of that name is not followed.
void remove_fetch_directories(const std::filesystem::path& staging);

class FetchedRepository {
 public:
  FetchedRepository(GitContext context, std::string url, std::string reference, std::string commit, GitLimits limits,
                    std::shared_ptr<TemporaryDirectory> directory, async::CancellationToken cancel);

  const std::string& url() const;
  const std::string& reference() const;
  const std::string& commit() const;
  const std::filesystem::path& directory() const;

  // The commit's tree, listed by the first call and shared by every later one.
  async::Task<Result<std::shared_ptr<const std::vector<TreeEntry>>>> tree() const;
  // The bytes of the file at `path`, at most `max_bytes` of them.
  async::Task<Result<std::string>> read(std::string path, std::uint64_t max_bytes) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Fetches `reference` of `url` into a new temporary repository under `staging`.
async::Task<Result<FetchedRepository>> fetch(GitContext context, std::filesystem::path staging, std::string url,
                                             std::string reference, std::optional<HttpAuth> auth, GitLimits limits,
                                             async::CancellationToken cancel);

}  // namespace kovra::git

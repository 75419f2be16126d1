#pragma once
// The skill service state of the process: where git inspections stage their temporary
// repositories, the inspections still running (by operation id, with their tokens), and the seams
// that reach outside (the git program's environment, the GitHub account record of the app's vault,
// asked through the MCP service it was made with).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/git/git_runner.hpp"

namespace kovra::runtime::mcp {
struct McpService;
}

namespace kovra::runtime::skills {

inline constexpr std::string_view kSkillScope = "desktop";
inline constexpr std::size_t kMaxRunningInspections = 2;
// The HTTPS prefix of the GitHub web host.
inline constexpr std::string_view kGithubPrefix = "https://github.com/";

// Operation id -> token of each inspection still running.
struct InstallOperations {
  std::mutex lock;
  std::map<std::string, async::CancellationToken> running;
};

// The GitHub account record, or a failure; when none is set, the app's vault is asked.
using GithubAccountLookup = std::function<async::Task<Result<json::Value>>()>;

struct SkillService {
  std::filesystem::path staging_dir;
  std::shared_ptr<InstallOperations> install_operations = std::make_shared<InstallOperations>();
  kovra::git::EnvironmentSource environment = kovra::git::process_environment();
  GithubAccountLookup github_account;
  std::string github_prefix = std::string(kGithubPrefix);
  // Whose vault keeps the GitHub account record.
  std::shared_ptr<mcp::McpService> mcp;

  // The state for the data directory: nothing is created on disk.
  static std::shared_ptr<SkillService> create(const std::filesystem::path& data_dir,
                                              std::shared_ptr<mcp::McpService> mcp);
};

// Removes the temporary repositories that inspections of a killed process left in the staging
// folder. Start-up calls it once the data folder is its own and before any inspection can begin.
void remove_stale_fetches(const SkillService& service);

}  // namespace kovra::runtime::skills

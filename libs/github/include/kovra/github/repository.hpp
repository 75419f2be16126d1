#pragma once
// Repositories on GitHub as the person names them, resolved to one commit (and, for a release,
// to its one package asset), and the repository archive unpacked into a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/github/client.hpp"

namespace kovra::github::repo {

struct RepositoryName {
  std::string owner;
  std::string repo;
};

struct Asset {
  std::string url;
  std::uint64_t size = 0;
};

struct Resolved {
  std::string owner;
  std::string repo;
  std::string commit;
  std::optional<std::string> tag;
  std::optional<Asset> asset;
  bool is_private = false;
};

// "owner/repo", with spaces around, "/" at the end, ".git", or GitHub's web address before it.
Result<RepositoryName> parse_repository(std::string_view text);

// A tag or commit the person typed: none for no text or blanks, else the trimmed text when it is
// at most 128 bytes of [A-Za-z0-9+-./_] without ".." and without "/" at either end.
Result<std::optional<std::string>> check_reference(std::optional<std::string_view> text);

bool is_commit_sha(std::string_view text);

// A tag as it goes into a request path: every byte outside letters, digits and "-._~+/"
// percent-encoded. Tags come from the server too, so an empty, "." or ".." segment is refused
// ("github_reference_invalid") rather than let it change the path.
Result<std::string> encode_tag(std::string_view tag);

// Resolves `name` and `reference` (none: the latest release) to a commit; with a release, the one
// asset whose name ends with `suffix` (byte for byte), at most `asset_limit` bytes.
async::Task<Result<Resolved>> resolve(std::shared_ptr<const client::Client> client, client::Token token,
                                      RepositoryName name, std::optional<std::string> reference,
                                      std::string suffix, std::uint64_t asset_limit);

// The URL of the resolved commit's source archive.
std::string zipball_path(const client::Client& client, const Resolved& resolved);

// Unpacks a repository archive into `destination`, the archive's one top folder removed; hidden
// entries and folders are skipped, links refused, and at most `entry_limit` entries and
// `byte_limit` bytes (declared and actually read) are taken. Blocking: run it on the blocking pool.
// What was written stays on a failure: the caller removes the folder.
Result<void> extract_zipball(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             std::size_t entry_limit, std::uint64_t byte_limit);

}  // namespace kovra::github::repo

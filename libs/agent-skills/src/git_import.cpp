// The scan of a fetched commit: the file index, the candidate folders and their packages.

#include "kovra/agent_skills/git_import.hpp"

#include <map>

#include "kovra/agent_skills/package.hpp"
#include "kovra/agent_skills/records_codecs.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/git/fetch.hpp"
#include "kovra/git/url_rules.hpp"
#include "skill_name.hpp"

namespace kovra::json {

// Turns a fetched commit into skill candidates and diagnostics, with codecs that carry the result
// to and from JSON. The inspection checks its inputs, fetches the repository and places it in a
// scan state that the later steps share. The scan indexes the tree, finds the folders that hold an
// entry file, and reads and checks them one after another. Tree, read and size failures end the
// whole inspection, while a package that does not form a valid revision becomes a diagnostic and
// the scan goes on.
template <>
struct Codec<agent_skills::git::GitCandidate> : Record<agent_skills::git::GitCandidate> {
  using T = agent_skills::git::GitCandidate;
  static constexpr std::string_view name = "GitCandidate";
  static constexpr auto fields() {
    return std::make_tuple(required("path", &T::path), required("revision", &T::revision));
  }
};

template <>
struct Codec<agent_skills::git::GitDiagnostic> : Record<agent_skills::git::GitDiagnostic> {
  using T = agent_skills::git::GitDiagnostic;
  static constexpr std::string_view name = "GitDiagnostic";
  static constexpr auto fields() { return std::make_tuple(required("path", &T::path), required("code", &T::code)); }
};

template <>
struct Codec<agent_skills::git::GitResult> : Record<agent_skills::git::GitResult> {
  using T = agent_skills::git::GitResult;
  static constexpr std::string_view name = "GitResult";
  static constexpr auto fields() {
    return std::make_tuple(required("url", &T::url), required("commit", &T::commit),
                           required("reference", &T::reference), required("candidates", &T::candidates),
                           required("diagnostics", &T::diagnostics));
  }
};

}  // namespace kovra::json

namespace kovra::agent_skills::git {
namespace {

using kovra::git::EntryKind;
using kovra::git::FetchedRepository;

// The line that opens a Git LFS pointer file.
constexpr std::string_view kLfsHeader = "version https://git-lfs.github.com/spec/v1";
// Stops the build if an edit changes the length of the header that file contents are compared
// with.
static_assert(kLfsHeader.size() == 42);

// A leading hyphen is refused because a command line could take it for an option. The explicit
// length 6 is needed since the set starts with NUL, which would otherwise end the literal at once.
bool valid_reference(std::string_view reference) {
  if (reference.empty() || reference.front() == '-') return false;
  return reference.find_first_of(std::string_view("\0\t\n\r :", 6)) == std::string_view::npos;
}

bool zero(const kovra::git::GitLimits& limits) {
  return limits.max_repository_bytes == 0 || limits.max_output_bytes == 0 || limits.command_timeout.count() == 0 ||
         limits.fetch_timeout.count() == 0;
}

// The comparison is made against the room left above b, so the test itself cannot wrap; a sum past
// the maximum stays at UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

using FileIndex = std::map<std::string, std::string>;  // path -> object id, by path bytes

// One unsuitable entry refuses the whole repository, even when it lies outside every skill folder.
// Only a .gitmodules at the top is matched by name; submodule entries are caught by their kind at
// any depth.
Result<FileIndex> file_index(const std::vector<kovra::git::TreeEntry>& tree) {
  FileIndex index;
  for (const auto& entry : tree) {
    if (!unicode::is_valid_utf8(entry.path)) return Error::coded(kPathNotUtf8);
    if (entry.path == ".gitmodules") return Error::coded(kSubmodulesUnsupported);
    if (entry.kind == EntryKind::Link || entry.kind == EntryKind::Submodule) return Error::coded(kLinkUnsupported);
    index.emplace(entry.path, entry.object);
  }
  return index;
}

std::vector<std::string> candidate_prefixes(const FileIndex& index) {
  std::vector<std::string> prefixes;
  for (const auto& [path, object] : index) {
    // The last 8 characters are the file name, and the slash stays: "docs/SKILL.md" gives "docs/",
    // and an entry file at the top gives the empty prefix.
    if (path == kEntrypoint || path.ends_with("/SKILL.md")) prefixes.push_back(path.substr(0, path.size() - 8));
  }
  return prefixes;
}

std::string folder_path(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix.empty() ? std::string("root") : std::string(prefix);
}

// A failure of the package itself: the folder becomes a diagnostic.
Result<SkillRevision> candidate_revision(std::string_view source, const std::string& prefix, const std::string& commit,
                                         PackageFiles files) {
  const auto folder = folder_path(prefix);
  KOVRA_TRY(SkillRevision revision, SkillRevision::from_files(source, folder, commit, std::move(files)));
  // A skill at the top of the repository has no folder name to compare, so the name rule below is
  // skipped.
  if (prefix.empty()) return revision;
  const auto slash = folder.rfind('/');
  // Only the last path component counts, after NFKC normalization: for "skills/pdf" the
  // descriptor's name must be "pdf".
  KOVRA_TRY(const std::string normal, nfkc(slash == std::string::npos ? folder : folder.substr(slash + 1)));
  if (normal != revision.descriptor.name) return Error::coded(kInvalidPackage);
  return revision;
}

struct Scan {
  FetchedRepository repository;
  FileIndex index;
  std::string source;
  std::uint64_t total = 0;
};

// Reads every file below `prefix`; the failures end the whole scan.
async::Task<Result<PackageFiles>> package_files(Scan& scan, const std::string& prefix) {
  PackageFiles files;
  std::uint64_t bytes = 0;
  // The map is ordered by path bytes, so paths with a common prefix are neighbours and the walk
  // ends at the first one without it. With "docs/" it takes "docs/a/b" but not "docs2/a"; the
  // empty prefix takes every file.
  for (auto it = scan.index.lower_bound(prefix); it != scan.index.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() == prefix.size()) continue;
    if (files.size() >= kMaxPackageFiles) co_return Error::coded(kPackageTooLarge);
    // Each read gets only what earlier files left of the package's byte budget.
    auto read = co_await scan.repository.read(it->first, kMaxPackageBytes - bytes);
    if (!read) co_return read.error();
    bytes += read->size();
    // This total runs across all candidates. With nested skill folders, the inner files belong to
    // both packages and are read and counted once for each.
    scan.total = add_saturating(scan.total, read->size());
    if (scan.total > kMaxScanBytes) co_return Error::coded(kScanTooLarge);
    if (read->size() >= kLfsHeader.size() && std::string_view(*read).starts_with(kLfsHeader)) {
      co_return Error::coded(kLfsUnsupported);
    }
    files.emplace(it->first.substr(prefix.size()), std::move(*read));
  }
  co_return files;
}

async::Task<Result<GitResult>> scan_repository(Scan& scan, std::string reference) {
  auto tree = co_await scan.repository.tree();
  if (!tree) co_return tree.error();
  auto index = file_index(**tree);
  if (!index) co_return index.error();
  scan.index = std::move(*index);
  const auto prefixes = candidate_prefixes(scan.index);
  // Checked before any file is read, so a repository with too many candidates costs no more than
  // its tree listing.
  if (prefixes.empty() || prefixes.size() > kMaxCandidates) co_return Error::coded(kNoSkillsOrTooMany);
  GitResult result{scan.repository.url(), scan.repository.commit(), std::move(reference), {}, {}};
  for (const auto& prefix : prefixes) {
    auto files = co_await package_files(scan, prefix);
    if (!files) co_return files.error();
    auto revision = candidate_revision(scan.source, prefix, result.commit, std::move(*files));
    if (revision) {
      result.candidates.push_back(GitCandidate{folder_path(prefix), std::move(*revision)});
    } else {
      // The diagnostic carries the same code whichever package check failed; the specific error is
      // not passed on.
      result.diagnostics.push_back(GitDiagnostic{folder_path(prefix), std::string(kInvalidPackage)});
    }
  }
  co_return result;
}

}  // namespace

// The two sizes are 80 * 1024 * 1024 and 2 * 1024 * 1024. All four values are nonzero, as the
// inspection requires.
kovra::git::GitLimits inspection_limits() {
  return kovra::git::GitLimits{83886080, 2097152, std::chrono::seconds(60), std::chrono::seconds(60)};
}

json::Value GitResult::to_value() const { return json::to_json_value(*this); }

std::string GitResult::to_json() const { return json::to_text(*this); }

Result<GitResult> GitResult::from_json(std::string_view text) { return json::read_text<GitResult>(text); }

// The same URL text gives the same source, "git-" and 24 hex digits. The text is hashed as given,
// so two spellings of one address give two sources.
std::string source_of(std::string_view url) { return "git-" + sha256_hex(url).substr(0, 24); }

async::Task<Result<GitResult>> inspect(kovra::git::GitContext context, std::string url,
                                       std::optional<std::string> reference,
                                       std::optional<kovra::git::HttpAuth> auth, std::filesystem::path staging,
                                       kovra::git::GitLimits limits, async::CancellationToken cancel) {
  if (!kovra::git::valid_url(url)) co_return Error::coded(kUrlInvalid);
  // Credentials are dropped, without an error, when the URL does not start with the prefix they
  // were given for; the fetch then goes on without them.
  if (auth && !std::string_view(url).starts_with(auth->prefix)) auth.reset();
  const std::string ref = reference.value_or("HEAD");
  if (!valid_reference(ref)) co_return Error::coded(kRefInvalid);
  if (zero(limits)) co_return Error::coded(kLimitsInvalid);
  if (cancel.is_cancelled()) co_return Error::coded(kovra::git::kCancelled);
  auto fetched = co_await kovra::git::fetch(context, staging, url, ref, std::move(auth), limits, cancel);
  if (!fetched) co_return fetched.error();
  // The scan state lives in this coroutine's frame and the helpers hold references to it, so the
  // scan has to be awaited here rather than handed out as a task.
  Scan scan{std::move(*fetched), {}, source_of(url), 0};
  co_return co_await scan_repository(scan, ref);
}

}  // namespace kovra::agent_skills::git

// Reading repository and reference texts, and putting tags into paths.

#include "kovra/base/unicode.hpp"
#include "kovra/github/endpoints.hpp"
#include "kovra/github/failures.hpp"
#include "kovra/github/repository.hpp"

namespace kovra::github::repo {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_owner(std::string_view owner) {
  if (owner.empty() || owner.size() > 39 || owner.front() == '-') return false;
  for (const char c : owner) {
    if (!ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool valid_repo(std::string_view repo) {
  if (repo.empty() || repo.size() > 100 || repo == "." || repo == "..") return false;
  for (const char c : repo) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

Result<RepositoryName> parse_repository(std::string_view text) {
  text = unicode::trim(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.starts_with(kEndpoints.web_prefix)) text.remove_prefix(kEndpoints.web_prefix.size());
  if (text.size() >= 4 && text.ends_with(".git")) text.remove_suffix(4);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return Error::coded(kRepositoryInvalid);
  const auto owner = text.substr(0, slash);
  const auto repo = text.substr(slash + 1);
  if (!valid_owner(owner) || !valid_repo(repo)) return Error::coded(kRepositoryInvalid);
  return RepositoryName{std::string(owner), std::string(repo)};
}

Result<std::optional<std::string>> check_reference(std::optional<std::string_view> text) {
  using Reference = std::optional<std::string>;
  if (!text) return Reference();
  const auto trimmed = unicode::trim(*text);
  if (trimmed.empty()) return Reference();
  if (trimmed.size() > 128 || trimmed.find("..") != std::string_view::npos || trimmed.front() == '/' ||
      trimmed.back() == '/') {
    return Error::coded(kReferenceInvalid);
  }
  for (const char c : trimmed) {
    if (!ascii_alnum(c) && c != '+' && c != '-' && c != '.' && c != '/' && c != '_') {
      return Error::coded(kReferenceInvalid);
    }
  }
  return Reference(std::string(trimmed));
}

bool is_commit_sha(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<std::string> encode_tag(std::string_view tag) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string_view rest = tag;
  for (;;) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return Error::coded(kReferenceInvalid);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const char c : tag) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/') {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string zipball_path(const client::Client& client, const Resolved& resolved) {
  return std::string(client.endpoints.api) + "/repos/" + resolved.owner + "/" + resolved.repo + "/zipball/" +
         resolved.commit;
}

}  // namespace kovra::github::repo

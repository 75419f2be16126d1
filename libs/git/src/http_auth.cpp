// The authorization record's rules and its configuration pairs.

#include "kovra/git/http_auth.hpp"

#include "kovra/base/crypto.hpp"

namespace kovra::git {
namespace {

bool auth_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_prefix(std::string_view prefix) {
  constexpr std::string_view scheme = "https://";
  if (prefix.size() < 10 || !prefix.starts_with(scheme) || prefix.back() != '/') return false;
  for (char c : prefix.substr(scheme.size(), prefix.size() - scheme.size() - 1)) {
    if (!auth_alnum(c) && c != '.' && c != '-' && c != '/') return false;
  }
  return true;
}

bool valid_header(std::string_view header) {
  const auto split = header.find(": ");
  if (split == std::string_view::npos) return false;
  const auto name = header.substr(0, split);
  const auto value = header.substr(split + 2);
  if (name.empty() || value.empty()) return false;
  for (char c : name) {
    if (!auth_alnum(c) && c != '-') return false;
  }
  for (char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

HttpAuth::~HttpAuth() {
  if (header) crypto::wipe(*header);
}

Result<HttpAuth> HttpAuth::anonymous(std::string_view prefix) {
  if (!valid_prefix(prefix)) return Error::coded(kAuthInvalid);
  HttpAuth auth;
  auth.prefix = std::string(prefix);
  return auth;
}

Result<HttpAuth> HttpAuth::make(std::string_view prefix, std::string_view header) {
  if (!valid_header(header) || !valid_prefix(prefix)) return Error::coded(kAuthInvalid);
  HttpAuth auth;
  auth.prefix = std::string(prefix);
  auth.header = std::string(header);
  return auth;
}

std::vector<std::pair<std::string, std::string>> HttpAuth::config() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (header) pairs.emplace_back("http." + prefix + ".extraHeader", *header);
  if (!credential_helpers) pairs.emplace_back("credential." + prefix + ".helper", std::string());
  return pairs;
}

}  // namespace kovra::git

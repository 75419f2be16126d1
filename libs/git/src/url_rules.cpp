// The repository URL rule.

#include "kovra/git/url_rules.hpp"

#include "kovra/base/unicode.hpp"

namespace kovra::git {
namespace {

bool forbidden_character(char32_t c) {
  return c == 0 || c == '\n' || c == '\r' || c == '#' || c == '?' || unicode::is_white_space(c);
}

bool url_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool https_url(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return false;
  return rest.substr(0, slash).find('@') == std::string_view::npos;
}

bool ssh_url(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return false;
  const auto authority = rest.substr(0, slash);
  auto host = authority;
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const auto user = authority.substr(0, at);
    if (user.empty() || user.find(':') != std::string_view::npos) return false;
    host = authority.substr(at + 1);
    if (host.find('@') != std::string_view::npos) return false;
  }
  return !host.empty() && host.front() != '-';
}

bool short_form(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto head = url.substr(0, colon);
  const auto path = url.substr(colon + 1);
  const auto at = head.find('@');
  if (at == std::string_view::npos) return false;
  const auto user = head.substr(0, at);
  const auto host = head.substr(at + 1);
  if (user.empty() || user.front() == '-' || host.empty() || host.front() == '-') return false;
  for (char c : user) {
    if (!url_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  for (char c : host) {
    if (!url_alnum(c) && c != '.' && c != '-') return false;
  }
  return !path.empty() && path.front() != '-';
}

}  // namespace

bool valid_url(std::string_view url) {
  std::size_t at = 0;
  while (at < url.size()) {
    if (forbidden_character(unicode::next(url, at))) return false;
  }
  constexpr std::string_view https = "https://";
  constexpr std::string_view ssh = "ssh://";
  if (url.starts_with(https)) return https_url(url.substr(https.size()));
  if (url.starts_with(ssh)) return ssh_url(url.substr(ssh.size()));
  return short_form(url);
}

}  // namespace kovra::git

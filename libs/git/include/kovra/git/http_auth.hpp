#pragma once
// The HTTP authorization handed to git for the URLs under one prefix: an extra header line and
// whether git's own credential helpers stay in force there. It reaches git only through
// configuration variables of the child's environment, never on its command line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"

namespace kovra::git {

inline constexpr std::string_view kAuthInvalid = "git_auth_invalid";

struct HttpAuth {
  std::string prefix;
  std::optional<std::string> header;
  bool credential_helpers = true;

  HttpAuth() = default;
  HttpAuth(const HttpAuth&) = default;
  HttpAuth& operator=(const HttpAuth&) = default;
  HttpAuth(HttpAuth&&) = default;
  HttpAuth& operator=(HttpAuth&&) = default;
  // The header may hold a token: its memory is wiped.
  ~HttpAuth();

  // "https://", then letters, digits, '.', '-' or '/', then a final '/'; at least 10 characters.
  static Result<HttpAuth> anonymous(std::string_view prefix);
  // As anonymous, with one "Name: value" header line (a token-like name, printable ASCII value).
  static Result<HttpAuth> make(std::string_view prefix, std::string_view header);

  // The configuration pairs: the extra header, then the emptied helper list when helpers are off.
  std::vector<std::pair<std::string, std::string>> config() const;
};

}  // namespace kovra::git

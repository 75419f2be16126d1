#pragma once
// Where GitHub lives: the REST endpoint, the web host, the archive host and the download hosts.
// These are the only hosts the client ever talks to, and the only redirect targets it follows.

#include <array>
#include <string_view>

namespace kovra::github {

struct Endpoints {
  std::string_view api = "https://api.github.com";
  std::string_view api_host = "api.github.com";
  std::string_view web_host = "github.com";
  std::string_view web_prefix = "https://github.com/";
  std::string_view archive_host = "codeload.github.com";
  std::array<std::string_view, 3> download_hosts = {
      "objects.githubusercontent.com", "release-assets.githubusercontent.com", "github-releases.githubusercontent.com"};

  // One of the six hosts, compared byte for byte.
  bool allowed_host(std::string_view host) const {
    if (host == api_host || host == web_host || host == archive_host) return true;
    for (auto download : download_hosts) {
      if (host == download) return true;
    }
    return false;
  }
};

inline constexpr Endpoints kEndpoints{};

}  // namespace kovra::github

// Which URLs the HTTP client may call.

#include <boost/url/parse.hpp>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_model/http_client.hpp"
#include "kovra/base/hosts.hpp"

namespace kovra::agent_model::http {

namespace {

Error refused(std::string message) {
  return agent_core::failure::make(kHttpFailure, "refused_url", std::move(message),
                                   json::Object{{"kind", "refused_url"}});
}

// The authority text as written: between "//" and the first "/", "?" or "#".
std::string_view raw_authority(std::string_view url) {
  const auto start = url.find("//");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 2);
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

Result<void> check_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return refused("The request URL is not a valid absolute URL.");
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return refused("The request URL must use https.");
  }
  if (parsed->has_userinfo()) return refused("The request URL must not carry user information.");
  // Boost.URL 1.81 accepts "http://127.0.0.1.example.com/" as the host 127.0.0.1 followed by a
  // path; the authority it found must be the whole authority that was written.
  const std::string_view authority(parsed->encoded_authority().data(), parsed->encoded_authority().size());
  if (authority != raw_authority(url)) return refused("The request URL is not a valid absolute URL.");
  const std::string_view host(parsed->encoded_host_address().data(), parsed->encoded_host_address().size());
  if (host.empty()) return refused("The request URL has no host.");
  if (scheme == boost::urls::scheme::http && !hosts::is_loopback_host(host)) {
    return refused("Plain http is only allowed to a loopback address; use https.");
  }
  return ok();
}

}  // namespace kovra::agent_model::http

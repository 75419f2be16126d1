// Reading and checking `managed.session` params.

#include "kovra/runtime/host_contract/managed_session.hpp"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>

#include "kovra/base/json_record.hpp"
#include "kovra/runtime/host_contract/secret_codec.hpp"

namespace kovra::json {


template <>
struct Codec<runtime::host_contract::ManagedSession> : Record<runtime::host_contract::ManagedSession> {
  using T = runtime::host_contract::ManagedSession;
  static constexpr std::string_view name = "ManagedSession";
  static constexpr RecordOptions options{.refuse_unknown = true};
  static constexpr auto fields() {
    return std::make_tuple(required("endpoint", &T::endpoint), required("token", &T::token),
                           required("business_id", &T::business_id), required("models", &T::models));
  }
};

}  // namespace kovra::json

namespace kovra::runtime::host_contract {
namespace {

constexpr std::string_view kCheckFailed = "managed_session";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<void> check_endpoint(std::string_view endpoint) {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url) return Error::coded(kCheckFailed, url.error().message());
  unsigned port = 0;
  if (url->has_port() && !url->port().empty()) {
    auto text = url->port();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
      return Error::coded(kCheckFailed, "invalid port number");
    }
  }
  // A port equal to the scheme's default counts as none, as a browser's URL parser drops it.
  bool explicit_port = url->has_port() && !url->port().empty() && port != 80;
  bool loopback = url->scheme() == "http" && url->host() == "127.0.0.1";
  bool bare = url->path() == "/" && !url->has_query() && !url->has_userinfo() && !url->has_fragment();
  if (!loopback || !explicit_port || !bare) return Error::coded(kCheckFailed, "Invalid managed transport");
  return {};
}

}  // namespace

Result<ManagedSession> ManagedSession::from_value(const json::Value& params) {
  return json::read_secret_value<ManagedSession>(params);
}

Result<void> check_managed_session(const ManagedSession& session, bool (*supported)(std::string_view provider)) {
  KOVRA_TRY_VOID(check_endpoint(session.endpoint));
  auto token = session.token.view();
  if (token.size() != 64 || !std::all_of(token.begin(), token.end(), is_hex)) {
    return Error::coded(kCheckFailed, "Invalid transport token");
  }
  if (session.business_id == 0) return Error::coded(kCheckFailed, "Missing payer");
  for (const auto& [model, provider] : session.models) {
    if (provider == "kovra" || !supported(provider)) return Error::coded(kCheckFailed, "Invalid managed provider");
  }
  return {};
}

}  // namespace kovra::runtime::host_contract

// One attempt of an OAuth 2.0 connection's request.

#include "kovra/studio_connections/token_send.hpp"

#include <vector>

#include "kovra/base/crypto.hpp"
#include "kovra/studio_connections/fetch_request.hpp"
#include "kovra/studio_connections/fetch_send.hpp"
#include "kovra/studio_connections/http_client.hpp"
#include "kovra/studio_connections/request_checks.hpp"

namespace kovra::studio_connections {
namespace {

// Gives an empty text when the record is not an object, or the member is missing or not a string,
// so the caller has one case to test.
std::string token_text_member(const json::Value& record, std::string_view name) {
  const auto* object = record.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->get_string()) : std::string();
}

}  // namespace

// Checks the request, builds it with the access token and sends it once. The refresh token is not
// used to renew anything here; it only joins the secrets given to perform_fetch.
async::Task<Result<json::Value>> send_with_token(std::shared_ptr<const HttpClient> client, async::Executor blocking,
                                                 studio_contract::ConnectionDecl connection, FetchRequest request,
                                                 json::Value token_record, async::CancellationToken cancel) {
  const auto* object = token_record.if_object();
  const auto* access = object != nullptr ? object->if_contains("access_token") : nullptr;
  if (access == nullptr || !access->is_string()) co_return Error::coded("studio_connection_not_configured");
  std::string access_token(access->get_string());
  std::string refresh_token = token_text_member(token_record, "refresh_token");

  auto checked = check_request(connection, request);
  // Holds the check's own error when the check failed. The "unreachable" value is only a starting
  // value, replaced by the result of the build below.
  Result<http::Request> built = checked.has_value()
                                    ? Result<http::Request>(Error::coded("studio_connection_unreachable"))
                                    : Result<http::Request>(checked.error());
  if (checked) {
    // The lambda borrows locals of this coroutine by reference. They stay alive because the task
    // is awaited before the block ends.
    auto building = async::run_blocking(std::move(blocking), [&] {
      return build_request(*client, connection, *checked, access_token);
    });
    built = co_await std::move(building);
  }
  if (!built) {
    // On this path perform_fetch never receives the secrets, so they are wiped here.
    crypto::wipe(access_token);
    crypto::wipe(refresh_token);
    co_return std::move(built).error();
  }
  // `send` wipes its copies of the secrets when it ends.
  std::vector<std::string> secrets;
  secrets.push_back(std::move(access_token));
  // An empty text hides nothing.
  if (!refresh_token.empty()) secrets.push_back(std::move(refresh_token));
  // A moved-from string may still hold its characters, as short texts are often stored inside the
  // string object itself. Hence the wipe after the moves, and before the request is awaited.
  crypto::wipe(access_token);
  crypto::wipe(refresh_token);
  auto sending = perform_fetch(std::move(built).value(), std::move(secrets), std::move(cancel));
  co_return co_await std::move(sending);
}

}  // namespace kovra::studio_connections

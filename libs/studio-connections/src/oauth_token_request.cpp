// The token endpoint request.

#include "kovra/studio_connections/oauth_token_request.hpp"

#include <boost/url/parse.hpp>

#include "kovra/base/crypto.hpp"

namespace kovra::studio_oauth {
namespace {

// Sends the token request and returns the parsed answer, or a coded error. request_token checks
// the URL, has start_request prepare the request on the blocking executor, posts the encoded
// fields, and passes the answer through read_body, read_answer and token_refusal in that order.
// Field values and the raw body are wiped once they have been used, since they can hold codes and
// tokens.
constexpr std::string_view kUnreachable = "studio_oauth_unreachable";

void wipe_fields(FormFields& fields) {
  for (auto& [name, value] : fields) crypto::wipe(value);
}

bool is_https_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && !parsed->encoded_host().empty();
}

// The whole body up to the limit; one byte more is a token answer no service sends.
async::Task<Result<std::string>> read_body(studio_connections::http::Response& response,
                                           async::CancellationToken cancel) {
  std::string body;
  while (true) {
    auto reading = response.next(cancel);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return Error::coded(kUnreachable);
    // An empty optional is the regular end of the body.
    if (!*chunk) co_return body;
    // Exactly the limit passes; one byte more closes the response and refuses the answer.
    if (body.size() + (*chunk)->size() > kTokenBodyLimit) {
      response.close();
      co_return Error::coded("studio_oauth_token_invalid");
    }
    body += **chunk;
  }
}

Result<json::Value> read_answer(std::string_view body) {
  // JSON is tried first, whatever the content type says; text such as "access_token=x" fails to
  // parse and is read as a form.
  if (auto parsed = json::parse(body)) return std::move(parsed).value();
  return read_form_response(body);
}

}  // namespace

async::Task<Result<json::Value>> request_token(std::string token_url, FormFields fields,
                                               std::shared_ptr<const studio_connections::HttpClient> client,
                                               async::Executor blocking, async::CancellationToken cancel) {
  // Tested ahead of start_request because its failures are all reported as unreachable, which
  // would hide a wrong URL.
  if (!is_https_url(token_url)) {
    wipe_fields(fields);
    co_return Error::coded("studio_oauth_url_invalid");
  }
  // start_request may wait for a name lookup, so it runs off the coroutine's thread. The captured
  // references stay valid because the coroutine frame holds both objects while it waits.
  auto starting = async::run_blocking(std::move(blocking), [&client, &token_url] {
    return studio_connections::start_request(*client, "POST", std::move(token_url));
  });
  auto started = co_await std::move(starting);
  if (!started) {
    wipe_fields(fields);
    co_return Error::coded(kUnreachable);
  }
  auto request = std::move(started).value();
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Must come before wipe_fields, which destroys the values being encoded.
  request.body = form_encode(fields);
  wipe_fields(fields);

  auto opening = studio_connections::open(std::move(request), cancel);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Error::coded(kUnreachable);
  auto response = std::move(opened).value();
  auto reading = read_body(response, cancel);
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body).error();
  auto answer = read_answer(*body);
  // Wiped only after read_answer has built its own values from the text.
  crypto::wipe(*body);
  if (!answer) co_return std::move(answer).error();
  if (auto refusal = token_refusal(response.status(), *answer)) co_return std::move(*refusal);
  co_return std::move(answer).value();
}

}  // namespace kovra::studio_oauth

// The OAuth pieces of a Studio connection that need no network: token answers and records, the
// authorization address, the browser's redirect and the listener's request heads and pages.

#include "kovra/studio_connections/studio_oauth.hpp"

#include <limits>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace kovra::studio_oauth {
namespace {

namespace sc = studio_contract;

// Feeds fixed text to the parts of an OAuth sign-in that work without a network and compares what
// they produce, often as one whole string. begin_authorization yields the address to open together
// with the state and the verifier. RequestHead gathers the browser's request and gives its target,
// in the form read_callback takes and matches against the expected state, and callback_page
// supplies the reply. On the token side, token_refusal judges the service's answer,
// read_form_response turns a form body into a JSON value, and token_secret makes the record from
// such a value.
json::Value value(std::string_view text) { return json::parse(text).value(); }

// Fixes the current time at 1000 and the client at "app" with no client secret, so a lifetime of
// 3600 must give expires_at 4600. A refusal returns its message as the same kind of string, which
// lets one comparison cover both outcomes.
std::string record_text(std::string_view response, std::optional<std::string_view> previous = std::nullopt) {
  auto record = token_secret(value(response), 1000, "app", std::nullopt, previous);
  return record ? json::to_string(*record) : record.error().message;
}

// The comparison is on text, so the members must stand in the order in which the record is
// written. The expiry is spliced in without quotes and can thus be a number or null.
std::string with_expiry(std::string_view expires_at) {
  return R"({"kind":"oauth2","client_id":"app","client_secret":null,"access_token":"t","refresh_token":null,)"
         R"("expires_at":)" +
         std::string(expires_at) + "}";
}

TEST(TokenSecret, ReadsTheLifetimeTypeAndRefreshTokenOfAnAnswer) {
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  // A lifetime counts when it is an integer or a string holding one, with an optional sign:
  // "+3600" gives 4600 and "-5" gives 995. A fraction, an exponent, a leading space or a lone sign
  // leaves expires_at null, but the record is still made. A token type other than bearer refuses
  // the answer, though a type that is not text is ignored. An access token that is absent, empty
  // or not text refuses it too.
  const struct {
    std::string_view response;
    std::string expected;
  } cases[] = {
      {R"({"access_token":"t","expires_in":3600})", with_expiry("4600")},
      {R"({"access_token":"t","expires_in":"3600"})", with_expiry("4600")},
      {R"({"access_token":"t","expires_in":"+3600"})", with_expiry("4600")},
      {R"({"access_token":"t","expires_in":"-5"})", with_expiry("995")},
      {R"({"access_token":"t","expires_in":3600.5})", with_expiry("null")},
      {R"({"access_token":"t","expires_in":"3600.5"})", with_expiry("null")},
      {R"({"access_token":"t","expires_in":3.6e3})", with_expiry("null")},
      {R"({"access_token":"t","expires_in":" 3600"})", with_expiry("null")},
      {R"({"access_token":"t","expires_in":"+"})", with_expiry("null")},
      {R"({"access_token":"t"})", with_expiry("null")},
      // Past the signed range: no usable lifetime; at its edge the expiry saturates.
      {R"({"access_token":"t","expires_in":"9223372036854775808"})", with_expiry("null")},
      {R"({"access_token":"t","expires_in":18446744073709551615})", with_expiry("null")},
      {R"({"access_token":"t","expires_in":9223372036854775807})", with_expiry(max)},
      {R"({"access_token":"t","expires_in":"-9223372036854775808"})",
       with_expiry(std::to_string(std::numeric_limits<std::int64_t>::min() + 1000))},
      {R"({"access_token":"t","token_type":"Bearer"})", with_expiry("null")},
      {R"({"access_token":"t","token_type":"BEARER"})", with_expiry("null")},
      {R"({"access_token":"t","token_type":7})", with_expiry("null")},
      {R"({"access_token":"t","token_type":"mac"})", "studio_oauth_token_invalid"},
      {R"({"access_token":""})", "studio_oauth_token_invalid"},
      {R"({"access_token":5})", "studio_oauth_token_invalid"},
      {R"({"token_type":"bearer"})", "studio_oauth_token_invalid"},
      {R"(["access_token"])", "studio_oauth_token_invalid"},
      {R"({"access_token":"t","refresh_token":""})",
       R"({"kind":"oauth2","client_id":"app","client_secret":null,"access_token":"t","refresh_token":"",)"
       R"("expires_at":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(c.response), c.expected) << c.response;
}

// A service may leave refresh_token out of its answer. The stored one then has to be carried over,
// or the connection could not be renewed again; a newly issued one replaces it.
TEST(TokenSecret, KeepsThePreviousRefreshTokenWhenNoNewOneIsIssued) {
  EXPECT_EQ(record_text(R"({"access_token":"t"})", "old"),
            R"({"kind":"oauth2","client_id":"app","client_secret":null,"access_token":"t","refresh_token":"old",)"
            R"("expires_at":null})");
  EXPECT_EQ(record_text(R"({"access_token":"t","refresh_token":"new"})", "old"),
            R"({"kind":"oauth2","client_id":"app","client_secret":null,"access_token":"t","refresh_token":"new",)"
            R"("expires_at":null})");
  // Passes a client secret, which record_text leaves out, to show that it is stored in the record.
  auto with_secret = token_secret(value(R"({"access_token":"t"})"), 0, "id", "s3", std::nullopt);
  ASSERT_TRUE(with_secret);
  EXPECT_EQ(with_secret->at("client_secret"), "s3");
}

TEST(TokenAnswers, FormAnswersReadAsTextMembers) {
  // The empty pair between the two ampersands gives no member, a name without = gets an empty
  // text, and the later x replaces the earlier one. Decoding turns %2B into a plus sign and a bare
  // plus into a space.
  auto form = read_form_response("access_token=a%2Bb+c&&token_type=bearer&expires_in=60&flag&x=1&x=2");
  ASSERT_TRUE(form);
  EXPECT_EQ(json::to_string(*form),
            R"({"access_token":"a+b c","token_type":"bearer","expires_in":"60","flag":"","x":"2"})");
  // Form members are text, so expires_in arrives as "60" here and as the number 60 in the JSON
  // answer. Both must give the same record, with expires_at 1060.
  auto from_form = token_secret(*form, 1000, "app", std::nullopt, std::nullopt);
  auto from_json = token_secret(value(R"({"access_token":"a+b c","token_type":"bearer","expires_in":60})"), 1000, "app",
                                std::nullopt, std::nullopt);
  ASSERT_TRUE(from_form);
  ASSERT_TRUE(from_json);
  EXPECT_EQ(*from_form, *from_json);
  // A raw byte that is not UTF-8 refuses the whole body, unlike the percent-encoded one below,
  // which is replaced during decoding.
  EXPECT_EQ(read_form_response("access_token=\xff").error().code, "studio_oauth_token_invalid");
  // A decoded byte that is no UTF-8 still gives a text member.
  auto lossy = read_form_response("a=%FF");
  ASSERT_TRUE(lossy);
  // These three bytes are U+FFFD, the replacement character.
  EXPECT_EQ(lossy->at("a"), "\xEF\xBF\xBD");
}

// Builds strings of a multi-byte character by count; substr works in bytes and could cut through
// the middle of one.
std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

TEST(TokenAnswers, RefusalsTakeTheServicesErrorCutTo64Characters) {
  const std::string long_error(70, 'e');
  // An error member refuses the answer even with status 200. With another status the answer is
  // refused in any case, and server_error stands in when the body is no object or its error is not
  // text. The last case counts characters, not bytes: ằ takes three bytes, so 64 of them are 192
  // bytes, and a cut at 64 bytes would split the 22nd.
  const struct {
    int status;
    std::string body;
    std::optional<std::string> refusal;
  } cases[] = {
      {200, R"({"access_token":"t"})", std::nullopt},
      {200, R"({"access_token":"t","error":"invalid_grant"})", "studio_oauth_refused: invalid_grant"},
      {400, R"("nope")", "studio_oauth_refused: server_error"},
      {400, R"({"error":{"code":1}})", "studio_oauth_refused: server_error"},
      {302, R"({})", "studio_oauth_refused: server_error"},
      {400, R"({"error":")" + long_error + R"("})", "studio_oauth_refused: " + long_error.substr(0, 64)},
      {400, R"({"error":")" + repeat("ằ", 70) + R"("})", "studio_oauth_refused: " + repeat("ằ", 64)},
  };
  for (const auto& c : cases) {
    // The optional keeps "not refused" distinct from a refusal, whatever its message says.
    const auto refusal = token_refusal(c.status, value(c.body));
    EXPECT_EQ(refusal ? std::optional<std::string>(refusal->message) : std::nullopt, c.refusal) << c.body;
  }
}

// Fills the declaration's struct directly instead of parsing JSON, so an address such as "not a
// url" reaches begin_authorization unfiltered. The params are a map and are therefore held sorted
// by name.
sc::ConnectionDecl oauth(sc::StudioOauthClient client, std::string url, std::vector<std::string> scopes,
                         std::map<std::string, std::string> params) {
  sc::Oauth2Connection declared;
  declared.key = "mail";
  declared.title = {{"en", "Mail"}};
  declared.hosts = {"api.example.com"};
  declared.client = client;
  declared.client_id = "public-id";
  declared.authorization_url = std::move(url);
  declared.token_url = "https://auth.example.com/token";
  declared.scopes = std::move(scopes);
  declared.authorization_params = std::move(params);
  return sc::ConnectionDecl{declared};
}

// Returns the names in the order they stand in the address, repeats included. An address that does
// not parse makes value() throw, which fails the test.
std::vector<std::string> query_names(std::string_view url) {
  std::vector<std::string> names;
  auto parsed = boost::urls::parse_absolute_uri(url).value();
  for (const auto& param : parsed.params()) names.push_back(param.key);
  return names;
}

bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(BeginAuthorization, AppendsThePkceQueryInItsOrder) {
  // The address brings its own query, which must survive in front. The declared params follow in
  // map order, so access_type comes before prompt although it is written second here, then the
  // protocol's own names, with scope last. The two "ignored" arguments are a client id and secret
  // that a public app must not take from the caller.
  auto start =
      begin_authorization(oauth(sc::StudioOauthClient::public_app, "https://auth.example.com/authorize?audience=api",
                                {"read", "write"}, {{"prompt", "consent"}, {"access_type", "offline"}}),
                          "ignored", "ignored");
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_EQ(query_names(start->authorization_url),
            (std::vector<std::string>{"audience", "access_type", "prompt", "response_type", "client_id", "redirect_uri",
                                      "state", "code_challenge", "code_challenge_method", "scope"}));
  const std::string& url = start->authorization_url;
  // The ampersands at both ends make the match cover whole parameters standing side by side, with
  // the redirect address fully percent-encoded.
  EXPECT_NE(url.find("&client_id=public-id&redirect_uri=http%3A%2F%2F127.0.0.1%3A47863%2Fkovra%2Fstudio%2Foauth&"),
            std::string::npos)
      << url;
  // The challenge is computed again from the returned verifier, which ties the two together. The
  // scopes are joined by a space, written as + in the query.
  EXPECT_NE(url.find("&code_challenge=" + code_challenge(start->code_verifier.view()) +
                     "&code_challenge_method=S256&scope=read+write"),
            std::string::npos)
      << url;
  EXPECT_TRUE(is_lower_hex64(start->state));
  EXPECT_TRUE(is_lower_hex64(start->code_verifier.view()));
  // Two version 4 UUIDs each.
  for (const std::string_view digits : {std::string_view(start->state), start->code_verifier.view()}) {
    // A UUID without hyphens has 32 digits with its version at index 12, so the second one's
    // version is at 32 + 12 = 44.
    EXPECT_EQ(digits[12], '4');
    EXPECT_EQ(digits[44], '4');
    // The digit at index 16 carries the variant, whose top two bits are 10, which leaves 8, 9, a
    // or b.
    EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos);
  }
  // The state travels openly in the address. Were the verifier the same value, anyone who saw the
  // address would know it, and the challenge would protect nothing.
  EXPECT_NE(start->state, start->code_verifier.view());
  EXPECT_EQ(start->client_id, "public-id");
  EXPECT_FALSE(start->client_secret);

  // With no scopes the parameter is left out altogether instead of being sent empty.
  auto bare = begin_authorization(oauth(sc::StudioOauthClient::public_app, "https://auth.example.com/a", {}, {}),
                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_EQ(query_names(bare->authorization_url),
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "state", "code_challenge",
                                      "code_challenge_method"}));
}

TEST(BeginAuthorization, ChecksTheClientAndTheAddress) {
  const std::string long_id(513, 'i');
  const std::string long_secret(1025, 's');
  // For a user client, id and secret are trimmed first: "  mine \t" becomes "mine", a blank secret
  // counts as none, and a blank id counts as missing. Overlong values and control characters are
  // refused. The bytes c2 85 encode the control character U+0085, so the check has to look at
  // decoded characters and not just at low byte values. The last two rows use a public app, whose
  // id is fine, so that the address alone is at fault.
  const struct {
    sc::StudioOauthClient client;
    std::string url;
    std::optional<std::string> id;
    std::optional<std::string> secret;
    std::string outcome;  // the error, or "id|secret"
  } cases[] = {
      {sc::StudioOauthClient::user, "https://a.example.com/", "  mine \t", "   ", "mine|"},
      {sc::StudioOauthClient::user, "https://a.example.com/", "mine", " s3 ", "mine|s3"},
      {sc::StudioOauthClient::user, "https://a.example.com/", std::nullopt, "s", "studio_oauth_client_missing"},
      {sc::StudioOauthClient::user, "https://a.example.com/", "   ", std::nullopt, "studio_oauth_client_missing"},
      {sc::StudioOauthClient::user, "https://a.example.com/", long_id, std::nullopt, "studio_oauth_client_invalid"},
      {sc::StudioOauthClient::user, "https://a.example.com/", "a\x01z", std::nullopt, "studio_oauth_client_invalid"},
      {sc::StudioOauthClient::user, "https://a.example.com/", "a\xc2\x85z", std::nullopt,
       "studio_oauth_client_invalid"},
      {sc::StudioOauthClient::user, "https://a.example.com/", "id", long_secret, "studio_oauth_client_invalid"},
      {sc::StudioOauthClient::user, "https://a.example.com/", "id", "x\x7fy", "studio_oauth_client_invalid"},
      {sc::StudioOauthClient::public_app, "http://a.example.com/", std::nullopt, std::nullopt,
       "studio_oauth_url_invalid"},
      {sc::StudioOauthClient::public_app, "not a url", std::nullopt, std::nullopt, "studio_oauth_url_invalid"},
  };
  for (const auto& c : cases) {
    auto start = begin_authorization(oauth(c.client, c.url, {}, {}), c.id, c.secret);
    const std::string outcome =
        start ? start->client_id + "|" + start->client_secret.value_or("") : start.error().message;
    EXPECT_EQ(outcome, c.outcome) << c.id.value_or("-");
  }
  // An API key connection has no authorization address to open, so it is refused by its kind
  // before a client is considered.
  sc::ApiKeyConnection key;
  key.key = "k";
  EXPECT_EQ(begin_authorization(sc::ConnectionDecl{key}, std::nullopt, std::nullopt).error().code,
            "studio_connection_kind");
  auto missing = oauth(sc::StudioOauthClient::public_app, "https://a.example.com/", {}, {});
  // Removes the declared id from a public app. The "mine" passed by the caller must not take its
  // place, so the client counts as missing.
  std::get<sc::Oauth2Connection>(missing.value).client_id.reset();
  EXPECT_EQ(begin_authorization(missing, "mine", std::nullopt).error().code, "studio_oauth_client_missing");
}

// The digest is taken over the verifier's text as it stands; its 32 bytes give 43 characters once
// the padding is dropped.
TEST(BeginAuthorization, ChallengeIsTheUnpaddedBase64UrlDigestOfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ReadCallback, OnlyTheRightPathAndStateCount) {
  const std::string s(64, 'a');
  using K = CallbackOutcome::Kind;
  const std::string long_error(80, 'x');
  // The path must match exactly, so a trailing slash or other letter case is ignored, and the
  // state must match in full. When state is repeated the last one counts, as the x followed by the
  // real value shows. An error wins over a code in the same redirect and is cut to 64 characters.
  // A right state with neither code nor error is ignored. The code is form-decoded: c%2Fd+e
  // becomes "c/d e".
  const struct {
    std::string target;
    K kind;
    std::string text;
  } cases[] = {
      {"/kovra/studio/oauth?state=" + s + "&code=c%2Fd+e", K::code, "c/d e"},
      {"/kovra/studio/oauth?code=c&state=" + s + "&error=access_denied", K::error, "access_denied"},
      {"/kovra/studio/oauth?state=" + s + "&error=" + long_error, K::error, long_error.substr(0, 64)},
      {"/kovra/studio/oauth?state=wrong&code=c", K::ignored, ""},
      {"/kovra/studio/oauth?code=c", K::ignored, ""},
      {"/kovra/studio/oauth?state=" + s, K::ignored, ""},
      {"/kovra/studio/oauth?state=" + s + "x&code=c", K::ignored, ""},
      {"/kovra/studio/oauth?state=x&state=" + s + "&code=c", K::code, "c"},
      {"/favicon.ico", K::ignored, ""},
      {"/kovra/studio/oauth/?state=" + s + "&code=c", K::ignored, ""},
      {"/kovra/studio/OAUTH?state=" + s + "&code=c", K::ignored, ""},
      {"", K::ignored, ""},
  };
  for (const auto& c : cases) {
    const auto outcome = read_callback(c.target, s);
    EXPECT_EQ(outcome.kind, c.kind) << c.target;
    // An ignored redirect carries no text, so nothing from a foreign request is passed on.
    EXPECT_EQ(outcome.text, c.text) << c.target;
  }
}

TEST(RequestHeadTest, EndsAtTheBlankLineOrAtTheLimit) {
  RequestHead head;
  // The piece ends in one line break; the blank line that closes the head arrives with the next
  // call.
  EXPECT_EQ(head.add("GET /kovra/studio/oauth?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"), RequestHead::State::reading);
  EXPECT_EQ(head.add("\r\n"), RequestHead::State::complete);
  EXPECT_EQ(head.get_target(), "/kovra/studio/oauth?state=x");

  RequestHead split;
  // The four closing bytes are split across two calls, so the end must be sought in what has been
  // gathered so far and not in the newest piece alone.
  EXPECT_EQ(split.add("\r\n\r"), RequestHead::State::reading);
  EXPECT_EQ(split.add("\n"), RequestHead::State::complete);

  RequestHead big;
  // The request line with its line break is 16 bytes, so 16 + kHeadLimit - 17 leaves the head one
  // byte short of the limit. The next byte reaches kHeadLimit exactly, which already counts as too
  // large.
  EXPECT_EQ(big.add("GET / HTTP/1.1\r\n" + std::string(kHeadLimit - 17, 'h')), RequestHead::State::reading);
  EXPECT_EQ(big.add("h"), RequestHead::State::too_large);

  // A method other than GET in capitals gives no target, while GET with nothing after it gives an
  // empty one, which read_callback ignores. Runs of spaces and tabs separate the words, and a byte
  // that is not UTF-8 becomes U+FFFD.
  const struct {
    std::string head;
    std::optional<std::string> target;
  } lines[] = {
      {"POST /kovra/studio/oauth HTTP/1.1\r\n\r\n", std::nullopt},
      {"get /x HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET\r\n\r\n", ""},
      {"  GET \t /x\xff HTTP/1.1\r\n\r\n", "/x\xEF\xBF\xBD"},
  };
  for (const auto& line : lines) {
    // A new head is needed for each line because add appends to what it already holds.
    RequestHead h;
    h.add(line.head);
    EXPECT_EQ(h.get_target(), line.target) << line.head;
  }
}

TEST(CallbackPages, AreHttp11WithoutALength) {
  // With no Content-Length, the closing of the connection is what marks the end of the body, so
  // the Connection: close header has to stay. The charset is needed for the Vietnamese line.
  EXPECT_EQ(callback_page(CallbackPage::connected),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: "
            "close\r\n\r\nĐã kết nối. Quay lại Kovra.\nConnected. Return to Kovra.");
  // The page for an unknown path has a status and headers but an empty body.
  EXPECT_EQ(
      callback_page(CallbackPage::not_found),
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: "
      "close\r\n\r\n");
  EXPECT_TRUE(callback_page(CallbackPage::service_refused).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

}  // namespace
}  // namespace kovra::studio_oauth

// The request record and the ordered checks of a core's outside request.

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/studio_connections/fetch_request.hpp"
#include "kovra/studio_connections/request_checks.hpp"

namespace kovra::studio_connections {
namespace {

// Sends requests through check_request, compares the code of the check that refuses them, and then
// reads FetchRequest from JSON values. Three declarations, parsed on first use and kept until the
// process ends, cover a key sent in a header, a key sent in a query parameter and an OAuth
// connection. The with_ helpers start from a plain request to a declared host and change its
// headers, method or body, so a refusal can be traced to that change. The table expects one code
// per request, which also fixes which check speaks first when two would refuse.
ConnectionDecl decl(std::string_view text) {
  auto parsed = ConnectionDecl::from_json_text(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  return *parsed;
}

// Four of the five hosts are declared and still refused by the table: a .lan name, an IPv4
// address, a name with a trailing dot and one with a numeric last label. Being declared is
// necessary but not sufficient.
const ConnectionDecl& header_key() {
  static const ConnectionDecl value = decl(
      R"({"kind":"api_key","key":"crm","title":{"en":"CRM"},"hosts":["api.example.com","local.host.lan","10.0.0.1",)"
      R"("shop.example.com.","api.example.123"],"inject":{"header":{"name":"X-Api-Key"}}})");
  return value;
}

// Reserves the parameter api_key, which a request may then not carry itself, whether plain,
// percent-encoded or without a value.
const ConnectionDecl& query_key() {
  static const ConnectionDecl value = decl(
      R"({"kind":"api_key","key":"maps","title":{"en":"Maps"},"hosts":["api.example.com"],)"
      R"("inject":{"query":{"name":"api_key"}}})");
  return value;
}

// Has no inject member; for this kind the reserved header is Authorization, whatever its letter
// case.
const ConnectionDecl& oauth() {
  static const ConnectionDecl value = decl(
      R"({"kind":"oauth2","key":"drive","title":{"en":"Drive"},"hosts":["api.example.com"],"client":"public",)"
      R"("client_id":"c","authorization_url":"https://auth.example.com/a","token_url":"https://auth.example.com/t"})");
  return value;
}

// The connection stays "crm" even where the declaration's key is "maps" or "drive". A case with
// query_key passes that way, so check_request does not compare the two.
FetchRequest request(std::string url, std::string method = "GET") {
  FetchRequest out;
  out.connection = "crm";
  out.url = std::move(url);
  out.method = std::move(method);
  return out;
}

// Counting from 100 gives distinct names, X-H100, X-H101 and so on. Emplacing a name twice would
// add nothing, and the count would fall short of the 32 and 33 that the limit cases rely on.
FetchRequest with_headers(std::size_t count, std::string value = "v") {
  FetchRequest out = request("https://api.example.com/");
  for (std::size_t i = 0; i < count; ++i) out.headers.emplace("X-H" + std::to_string(100 + i), value);
  return out;
}

FetchRequest with_header(std::string name, std::string value = "v") {
  FetchRequest out = request("https://api.example.com/");
  out.headers.emplace(std::move(name), std::move(value));
  return out;
}

// The optional keeps "no body" apart from "an empty body": with GET, nullopt passes and "" is
// refused.
FetchRequest with_body(std::string method, std::optional<std::string> body) {
  FetchRequest out = request("https://api.example.com/", std::move(method));
  out.body = std::move(body);
  return out;
}

// The pointer refers to one of the function-local statics above, so it stays valid for the life of
// the table.
struct CheckCase {
  std::string name;
  const ConnectionDecl* connection;
  FetchRequest request;
  std::string expected;  // the code, or "" for a pass
};

TEST(RequestChecksTest, OrderedChecksGiveTheirCodes) {
  // 4194304 is 4 * 1024 * 1024, the largest body accepted; the case that appends one more byte is
  // refused.
  const std::string big(4194304, 'b');
  const std::vector<CheckCase> cases = {
      {"plain", &header_key(), request("https://api.example.com/v1"), ""},
      {"explicit 443", &header_key(), request("https://api.example.com:443/v1"), ""},
      {"upper-case scheme and host", &header_key(), request("HTTPS://API.Example.COM/v1"), ""},
      {"relative", &header_key(), request("/v1"), "studio_connection_url_invalid"},
      {"unparsable port", &header_key(), request("https://api.example.com:99999/"), "studio_connection_url_invalid"},
      {"http", &header_key(), request("http://api.example.com/"), "studio_connection_https_only"},
      {"http before a bad host", &header_key(), request("http://10.0.0.1:80/"), "studio_connection_https_only"},
      {"user and password", &header_key(), request("https://u:p@api.example.com/"), "studio_connection_url_invalid"},
      {"port 8443", &header_key(), request("https://api.example.com:8443/"), "studio_connection_host_refused"},
      {"undeclared", &header_key(), request("https://other.example.com/"), "studio_connection_host_refused"},
      {"subdomain of declared", &header_key(), request("https://x.api.example.com/"), "studio_connection_host_refused"},
      {"parent of declared", &header_key(), request("https://example.com/"), "studio_connection_host_refused"},
      {"declared .lan", &header_key(), request("https://local.host.lan/"), "studio_connection_host_refused"},
      {"declared IPv4", &header_key(), request("https://10.0.0.1/"), "studio_connection_host_refused"},
      {"IPv4 in hex", &header_key(), request("https://0xa.0.0.1/"), "studio_connection_host_refused"},
      {"IPv6", &header_key(), request("https://[::1]/"), "studio_connection_host_refused"},
      {"trailing dot", &header_key(), request("https://shop.example.com./"), "studio_connection_host_refused"},
      {"numeric last label", &header_key(), request("https://api.example.123/"), "studio_connection_url_invalid"},
      {"lower-case get", &header_key(), request("https://api.example.com/", "get"), ""},
      {"OPTIONS", &header_key(), request("https://api.example.com/", "OPTIONS"), "studio_connection_method_refused"},
      {"TRACE", &header_key(), request("https://api.example.com/", "TRACE"), "studio_connection_method_refused"},
      {"empty method", &header_key(), request("https://api.example.com/", ""), "studio_connection_method_refused"},
      {"32 headers", &header_key(), with_headers(32), ""},
      {"33 headers", &header_key(), with_headers(33), "studio_connection_headers_refused"},
      {"value of 8192", &header_key(), with_header("X-A", std::string(8192, 'v')), ""},
      {"value of 8193", &header_key(), with_header("X-A", std::string(8193, 'v')), "studio_connection_headers_refused"},
      {"tab in value", &header_key(), with_header("X-A", "a\tb"), ""},
      {"line feed in value", &header_key(), with_header("X-A", "a\nb"), "studio_connection_headers_refused"},
      {"DEL in value", &header_key(), with_header("X-A", "a\x7f"), "studio_connection_headers_refused"},
      {"bad name", &header_key(), with_header("X A"), "studio_connection_headers_refused"},
      {"non-ASCII name", &header_key(), with_header("X-\xc3\xa9"), "studio_connection_headers_refused"},
      {"Cookie", &header_key(), with_header("Cookie"), "studio_connection_headers_refused"},
      {"Host", &header_key(), with_header("Host"), "studio_connection_headers_refused"},
      {"Keep-Alive", &header_key(), with_header("Keep-Alive"), "studio_connection_headers_refused"},
      {"Proxy-Authorization", &header_key(), with_header("Proxy-Authorization"), "studio_connection_headers_refused"},
      {"Content-Type", &header_key(), with_header("Content-Type", "application/json"), ""},
      {"the key's header", &header_key(), with_header("x-api-key"), "studio_connection_headers_refused"},
      {"own Authorization beside a key header", &header_key(), with_header("Authorization"), ""},
      {"oauth Authorization", &oauth(), with_header("authorization"), "studio_connection_headers_refused"},
      {"key parameter", &query_key(), request("https://api.example.com/?a=1&api_key=x"),
       "studio_connection_query_refused"},
      {"encoded key parameter", &query_key(), request("https://api.example.com/?api%5Fkey=x"),
       "studio_connection_query_refused"},
      {"bare key parameter", &query_key(), request("https://api.example.com/?api_key"),
       "studio_connection_query_refused"},
      {"other case passes", &query_key(), request("https://api.example.com/?API_KEY=x"), ""},
      {"body of 4 MiB", &header_key(), with_body("POST", big), ""},
      {"body over 4 MiB", &header_key(), with_body("POST", big + "b"), "studio_connection_body_too_large"},
      {"empty body with GET", &header_key(), with_body("GET", ""), "studio_connection_body_refused"},
      {"no body with GET", &header_key(), with_body("GET", std::nullopt), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_request(*c.connection, c.request);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << (checked ? "" : checked.error().message);
    } else {
      // The assertion ends the test at a request that passed by mistake, because the next line
      // reads an error that would not exist.
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().message, c.expected) << c.name;
    }
  }
}

TEST(RequestChecksTest, CheckedRequestIsNormalised) {
  // The scheme and host are lower-cased, the default port and the fragment are dropped,
  // /a/./b/../c d folds to /a/c%20d, the space in the query becomes %20, and patch becomes PATCH.
  FetchRequest in = request("HTTPS://API.example.com:443/a/./b/../c d?q=x y#frag", "patch");
  // X-B is given first, yet X-A is expected at index 0: the headers come out ordered by name.
  in.headers = {{"X-B", "2"}, {"X-A", "1"}};
  in.body = "{}";
  auto checked = check_request(header_key(), in);
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(checked->url, "https://api.example.com/a/c%20d?q=x%20y");
  EXPECT_EQ(checked->method, "PATCH");
  ASSERT_EQ(checked->headers.size(), 2u);
  EXPECT_EQ(checked->headers[0].first, "X-A");
  EXPECT_EQ(checked->body, "{}");
}

// The object form needs connection and url and refuses a member it does not know. The array form
// goes by position (connection, url, method, headers, body) and takes two to five elements, so one
// or six are refused. A null body reads as valid, but an object as body or a number as header
// value does not.
TEST(FetchRequestTest, ReadsObjectAndArrayFormsOnly) {
  struct Case {
    std::string params;
    bool reads;
  };
  // The url "u" is accepted because reading looks at shape and types; whether the address is
  // usable is decided in check_request.
  const std::vector<Case> cases = {
      {R"({"connection":"crm","url":"https://a.example.com/"})", true},
      {R"({"connection":"crm","url":"u","method":"POST","headers":{"A":"1"},"body":null})", true},
      {R"(["crm","u"])", true},
      {R"(["crm","u","PUT",{"A":"1"},"b"])", true},
      {R"(["crm"])", false},
      {R"(["crm","u","GET",{},null,6])", false},
      {R"({"url":"u"})", false},
      {R"({"connection":"crm","url":"u","extra":1})", false},
      {R"({"connection":"crm","url":"u","headers":{"A":1}})", false},
      {R"({"connection":"crm","url":"u","body":{}})", false},
      {R"({"connection":1,"url":"u"})", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.params);
    // Every params text is valid JSON, even the bare string, so a refusal below comes from
    // from_value and not from the parser.
    ASSERT_TRUE(value.has_value()) << c.params;
    auto read = FetchRequest::from_value(*value);
    EXPECT_EQ(read.has_value(), c.reads) << c.params;
    if (!read) {
      // The refused cases share one message, whatever was wrong with the shape.
      EXPECT_EQ(read.error().message, "studio_connection_request_invalid");
    }
  }
  // Reads the full array again to prove that each position lands in its own field, which the
  // table's yes or no cannot show.
  auto array = FetchRequest::from_value(*json::parse(R"(["crm","u","PUT",{"A":"1"},"b"])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->method, "PUT");
  EXPECT_EQ(array->headers.at("A"), "1");
  EXPECT_EQ(array->body, "b");
}

}  // namespace
}  // namespace kovra::studio_connections

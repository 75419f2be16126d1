// The Studio HTTP client's resolver step, and a request built with its secret.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "kovra/studio_connections/fetch_send.hpp"
#include "kovra/studio_connections/http_client.hpp"

namespace kovra::studio_connections {
namespace {

// Runs start_request and build_request with a client whose resolver is a lambda, so the address
// check, the pinning and the placing of the secret show without a DNS lookup. A test gives text
// addresses to client_resolving, which turns them into socket addresses when the client asks and
// adds one to an int the test owns. That count separates a name that was looked up and refused
// from one that was not looked up here. The last test passes a ready-made checked request to
// build_request and compares the URL, headers and body that come out.
constexpr std::string_view kPrivateRefusal = "studio_connection_unreachable: the host resolves to a private address";

sockaddr_storage address(const std::string& text) {
  sockaddr_storage out{};
  auto* four = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, text.c_str(), &four->sin_addr) == 1) {
    four->sin_family = AF_INET;
    return out;
  }
  auto* six = reinterpret_cast<sockaddr_in6*>(&out);
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &six->sin6_addr), 1) << text;
  six->sin6_family = AF_INET6;
  return out;
}

// A client whose resolver answers `addresses` and counts its calls.
HttpClient client_resolving(std::vector<std::string> addresses, int* calls) {
  HttpClient client;
  client.user_agent = "Kovra-Studio/test";
  // The lambda owns its copy of the addresses but holds the bare pointer to the counter, so the
  // test's int must outlive the client and its copies.
  client.resolve = [addresses = std::move(addresses),
                    calls](const std::string&) -> Result<std::vector<sockaddr_storage>> {
    ++*calls;
    std::vector<sockaddr_storage> out;
    for (const auto& text : addresses) out.push_back(address(text));
    return out;
  };
  return client;
}

TEST(HttpClientTest, PrivateAddressesAreRefusedBeforeAnyConnection) {
  const std::vector<std::vector<std::string>> refused = {
      {"127.0.0.1"},       {"::1"},           {"10.1.2.3"},          {"172.16.0.1"},     {"172.31.255.255"},
      {"192.168.1.1"},     {"fc00::1"},       {"fd12:3456::1"},      {"169.254.169.254"}, {"fe80::1"},
      {"100.64.0.1"},      {"100.127.255.255"}, {"0.0.0.0"},         {"::"},             {"224.0.0.1"},
      {"ff02::1"},         {"::ffff:127.0.0.1"}, {"::ffff:10.0.0.1"}, {"::ffff:169.254.169.254"},
      {"::ffff:100.64.0.1"}, {"93.184.216.34", "10.0.0.1"},
  };
  for (const auto& addresses : refused) {
    int calls = 0;
    const auto client = client_resolving(addresses, &calls);
    auto request = start_request(client, "GET", "https://api.example.com/");
    ASSERT_FALSE(request.has_value()) << addresses.back();
    EXPECT_EQ(request.error().code, kUnreachable) << addresses.back();
    EXPECT_EQ(request.error().message, kPrivateRefusal) << addresses.back();
    // One lookup shows that the refusal rests on the resolver's answer, since the name in the URL
    // is the same in each case.
    EXPECT_EQ(calls, 1);
  }
}

TEST(HttpClientTest, CheckedAddressesArePinned) {
  int calls = 0;
  const auto client = client_resolving({"93.184.216.34", "2606:2800:220:1::1", "100.63.0.1"}, &calls);
  auto request = start_request(client, "GET", "https://API.example.com/x");
  ASSERT_TRUE(request.has_value()) << request.error().message;
  // The host is lower-cased, the default port is written out, an IPv6 address gets brackets, and
  // the resolver's order is kept.
  EXPECT_EQ(request->pinned_address, "api.example.com:443:93.184.216.34,[2606:2800:220:1::1],100.63.0.1");
  EXPECT_EQ(request->total_timeout, kTotalTimeout);
  EXPECT_EQ(request->max_body_bytes, kResponseLimit);
  ASSERT_FALSE(request->headers.empty());
  EXPECT_EQ(request->headers.front().value, "Kovra-Studio/test");
  EXPECT_EQ(start_request(client, "GET", "http://api.example.com/").error().message, "studio_connection_https_only");
  EXPECT_EQ(start_request(client, "GET", "https://127.0.0.1/").error().message, kPrivateRefusal);
}

TEST(HttpClientTest, MappedAndProxiedNamesAreNotResolvedHere) {
  int calls = 0;
  auto client = client_resolving({"127.0.0.1"}, &calls);
  client.connect_to = {"api.example.com:443:127.0.0.1:4443"};
  auto mapped = start_request(client, "GET", "https://api.example.com/");
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message;
  EXPECT_TRUE(mapped->pinned_address.empty());
  EXPECT_EQ(mapped->connect_to, client.connect_to);
  EXPECT_EQ(calls, 0);
  // Every other name still goes through the check.
  EXPECT_EQ(start_request(client, "GET", "https://other.example.com/").error().message, kPrivateRefusal);
  EXPECT_EQ(calls, 1);

  ::setenv("https_proxy", "http://proxy.example.net:3128", 1);
  ::setenv("no_proxy", "skip.example.org", 1);
  // Both requests must start while the variables are set. The first name goes to the proxy and is
  // not looked up; the second is a subdomain of the no_proxy entry, so it is resolved here and
  // refused, which takes the count from 1 to 2.
  auto proxied = start_request(client, "GET", "https://other.example.com/");
  auto excluded = start_request(client, "GET", "https://a.skip.example.org/");
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  EXPECT_TRUE(proxied.has_value());
  EXPECT_FALSE(excluded.has_value());
  EXPECT_EQ(calls, 2);
}

TEST(HttpClientTest, BuildRequestPutsTheSecretWhereDeclared) {
  int calls = 0;
  auto client = client_resolving({"93.184.216.34"}, &calls);
  auto header = ConnectionDecl::from_json_text(
      R"({"kind":"api_key","key":"crm","title":{"en":"CRM"},"hosts":["api.example.com"],)"
      R"("inject":{"header":{"name":"Authorization","prefix":"Token "}}})");
  auto query = ConnectionDecl::from_json_text(
      R"({"kind":"api_key","key":"crm","title":{"en":"CRM"},"hosts":["api.example.com"],)"
      R"("inject":{"query":{"name":"api key"}}})");
  ASSERT_TRUE(header && query);
  CheckedRequest checked{"https://api.example.com/v?q=a%20b", "POST", {{"User-Agent", "core/1"}}, "{}"};

  auto with_header = build_request(client, *header, checked, "s3cr et");
  ASSERT_TRUE(with_header.has_value()) << with_header.error().message;
  ASSERT_EQ(with_header->secret_headers.size(), 1u);
  EXPECT_EQ(with_header->secret_headers[0].name, "Authorization");
  // Prefix and secret are joined with nothing between them; the space comes from the declared
  // "Token ".
  EXPECT_EQ(with_header->secret_headers[0].value.view(), "Token s3cr et");
  ASSERT_EQ(with_header->headers.size(), 1u);  // the core's user agent replaced the client's
  EXPECT_EQ(with_header->headers[0].value, "core/1");
  EXPECT_EQ(with_header->body, "{}");
  EXPECT_EQ(with_header->url, checked.url);
  // A line feed would end the header line early, so the secret is refused here, while the query
  // form below accepts one because it is percent-encoded.
  EXPECT_EQ(build_request(client, *header, checked, "a\nb").error().message, "studio_connection_secret_invalid");

  auto with_query = build_request(client, *query, checked, "a\nb&c");
  ASSERT_TRUE(with_query.has_value());
  // The query already in the URL keeps its %20 untouched. The added pair is form-encoded: the
  // space in the name becomes +, the line feed %0A and the ampersand %26, so the secret cannot
  // start another parameter.
  EXPECT_EQ(with_query->url, "https://api.example.com/v?q=a%20b&api+key=a%0Ab%26c");
  EXPECT_TRUE(with_query->secret_headers.empty());
  // Without an existing query the pair is introduced by ? instead of &.
  checked.url = "https://api.example.com/v";
  EXPECT_EQ(build_request(client, *query, checked, "k")->url, "https://api.example.com/v?api+key=k");
}

}  // namespace
}  // namespace kovra::studio_connections

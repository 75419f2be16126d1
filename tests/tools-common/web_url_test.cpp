// Web addresses: hosts in their browser form, the marks of a query and a fragment, and domains
// taken as written.

#include <gtest/gtest.h>

#include "kovra/tools_common/web_url.hpp"

namespace kovra::tools_common::web {
namespace {

// Parses addresses and checks three parts of the result: the host as serialized, the path after
// normalization, and whether a query or fragment mark is present. This helper folds a host, a
// missing host and a failure into one string, so a single table column can hold either a host or
// an error message. Domains only changes how the host is treated.
std::string host_or_error(std::string_view text, Domains domains = Domains::mapped) {
  auto url = parse(text, domains);
  if (!url) return "error: " + url.error().message;
  return url->host.value_or("(none)");
}

TEST(WebUrl, HostsInTheirSerializedForm) {
  struct Case {
    std::string_view text;
    std::string mapped;
    std::string ascii_only;
  };
  const Case cases[] = {
      {"HTTP://LocalHost:8/", "localhost", "localhost"},
      {"http://127.1/", "127.0.0.1", "127.0.0.1"},
      {"http://0x7F.0.0.1./", "127.0.0.1", "127.0.0.1"},
      {"http://1.2.3.256/", "error: invalid IPv4 address", "error: invalid IPv4 address"},
      {"http://[0:0::1]/", "[::1]", "[::1]"},
      {"https://B\xc3\xbc" "cher.example/", "xn--bcher-kva.example", "error: invalid international domain name"},
      {"https://b%C3%BCcher.example/", "xn--bcher-kva.example", "error: invalid international domain name"},
      {"https://a b.example/", "error: invalid domain character", "error: invalid domain character"},
      {"https://xn--a.example/", "error: invalid international domain name", "xn--a.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_or_error(c.text), c.mapped) << c.text;
    EXPECT_EQ(host_or_error(c.text, Domains::ascii_only), c.ascii_only) << c.text;
  }
}

TEST(WebUrl, PathsWithDotSegmentsResolved) {
  struct Case {
    std::string_view text;
    std::string_view path;
  };
  // An encoded dot counts as a dot, a backslash as a slash, and .. at the root stays at the root.
  // In /a/./b/../c the . vanishes and .. removes b, leaving /a/c. The empty segment in //a is
  // kept, and mailto:x has an empty path here.
  const Case cases[] = {
      {"http://127.0.0.1:8", "/"},
      {"http://127.0.0.1:8/?q=1", "/"},
      {"http://127.0.0.1:8/api", "/api"},
      {"http://h/a/./b/../c", "/a/c"},
      {"http://h/a/%2E%2e/b", "/b"},
      {"http://h/a/.", "/a/"},
      {"http://h/..", "/"},
      {"http://h\\x\\y", "/x/y"},
      {"http://h/a b#f", "/a%20b"},
      {"http://h//a", "//a"},
      {"mailto:x", ""},
  };
  for (const auto& c : cases) {
    auto url = parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
  }
}

TEST(WebUrl, QueryAndFragmentMarks) {
  struct Case {
    std::string_view text;
    bool query;
    bool fragment;
  };
  // The marks record presence, not content: a bare ? at the end already counts as a query. A ?
  // after # belongs to the fragment, so #a?b has no query.
  const Case cases[] = {
      {"https://example.com/mcp", false, false},
      {"https://example.com/mcp?", true, false},
      {"https://example.com?a#b", true, true},
      {"https://example.com/#a?b", false, true},
      {"mailto:someone?subject=x", true, false},
  };
  for (const auto& c : cases) {
    auto url = parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
  }
}

}  // namespace
}  // namespace kovra::tools_common::web

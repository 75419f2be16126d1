#include <gtest/gtest.h>

#include "kovra/base/hosts.hpp"

namespace kovra::hosts {
namespace {

TEST(Hosts, Ipv4SpellingsInEachForm) {
  struct Case {
    std::string_view host;
    std::optional<std::string> url;             // dotted, or nothing
    std::optional<std::string> dotted_decimal;  // dotted, or nothing
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.000.0.010", "127.0.0.8", "127.0.0.10"},  // the URL form reads a leading zero as octal
      {"127.1", "127.0.0.1", std::nullopt},
      {"0x7f.1", "127.0.0.1", std::nullopt},
      {"2130706433", "127.0.0.1", std::nullopt},
      {"1.2.3.4.", "1.2.3.4", std::nullopt},  // one trailing dot, in the URL form only
      {"1.2.3.4..", std::nullopt, std::nullopt},
      {"127.0.0.099", std::nullopt, "127.0.0.99"},
      {"0127.0.0.1", "87.0.0.1", std::nullopt},  // four digits are no decimal octet
      {"1.2.3.256", std::nullopt, std::nullopt},
      {"1.2.65536", std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"1.2.3.4.5", std::nullopt, std::nullopt},
      {"1..3.4", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"0x", "0.0.0.0", std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = read_ipv4(c.host, Ipv4Form::url);
    const auto decimal = read_ipv4(c.host, Ipv4Form::dotted_decimal);
    EXPECT_EQ(url ? std::optional<std::string>(dotted_ipv4(*url)) : std::nullopt, c.url) << c.host;
    EXPECT_EQ(decimal ? std::optional<std::string>(dotted_ipv4(*decimal)) : std::nullopt, c.dotted_decimal) << c.host;
  }
}

TEST(Hosts, LoopbackHostsAsWritten) {
  for (std::string_view host : {"localhost", "::1", "[::1]", "127.0.0.1", "127.255.255.254", "127.000.000.001"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (std::string_view host : {"LOCALHOST", "localhost.", "127.1", "0x7f.0.0.1", "[0::1]", "128.0.0.1",
                                "127.0.0.1.example.com", "126.255.255.255", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace kovra::hosts

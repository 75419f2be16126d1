// Redaction of secrets in logged texts.

#include <gtest/gtest.h>

#include "kovra/runtime/logging/redact.hpp"

namespace kovra::runtime::logging {
namespace {

TEST(LogRedact, ScrubsSecretsAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"login password=hunter2 ok", "login password=[redacted] ok"},
      {"Api_Key:abc done", "Api_Key=[redacted] done"},
      {"\"token\":\"v\"", "\"token\"=[redacted]"},
      {"monkey=banana", "monkey=[redacted]"},
      {"Authorization: Bearer abc", "Authorization: Bearer [redacted]"},
      {"authorization: BEARER x", "authorization: BEARER [redacted]"},
      {"Basic dXNlcjpwYXNz rest", "Basic [redacted] rest"},
      {"commit 0123456789abcdef0123456789abcdef01234567", "commit [redacted]"},
      {"word abcdefghijabcdefghijabcdefghijabcdefghij", "word abcdefghijabcdefghijabcdefghijabcdefghij"},
      {"key sk-abcdefghijklmnop1", "key [redacted]"},
      {"(ghp_aaaaaaaaaaaaaaaa)", "[redacted]"},
      {"AKIAIOSFODNN7EXAMPLE", "[redacted]"},
      {"jwt eyJhbGciOiJIUzI1NiJ9", "jwt [redacted]"},
      {"two  spaces", "two  spaces"},
      {"tabs\tare\tkept", "tabs\tare\tkept"},
      {"ratio=3:4 fine", "ratio=3:4 fine"},
      {"trailing=", "trailing="},
      // Values that come after a space, and secret query parameters in addresses.
      {"\"token\": \"v\"", "\"token\": [redacted]"},
      {"password = x y", "password = [redacted] y"},
      {"GET https://h/p?x=1&api_key=v&y=2 200", "GET https://h/p?x=1&api_key=[redacted]&y=2 200"},
      {"GET https://h/p?q=cats", "GET https://h/p?q=cats"},
      // The relay link's ticket and the signature header.
      {"{\"ticket\":\"t-1\"}", "{\"ticket\"=[redacted]"},
      {"X-Remote-Signature: c2ln", "X-Remote-Signature: [redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redact(c.in), c.out);
  }
}

}  // namespace
}  // namespace kovra::runtime::logging

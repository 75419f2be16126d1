// Hiding a secret in every form a service commonly echoes it in.

#include <gtest/gtest.h>

#include "kovra/base/form_urlencoded.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/studio_connections/hide_secret.hpp"

namespace kovra::studio_connections {
namespace {

// Compares hide_secret's whole output with the expected text, so both a leftover piece of the
// secret and a lost neighbouring character fail. The key mixes a space, `&`, a quote, a slash, a
// two-byte UTF-8 character and a newline, which the echoed forms write differently.
TEST(HideSecretTest, HidesEachEchoedForm) {
  const std::string key = "k y&\"/\xc3\xa9\n";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::string m(kHiddenMarker);
  // The JSON case is split so that `\xc3\xa9` becomes real bytes, while `\"` and `\n` in the raw
  // pieces stay escapes.
  const std::vector<Case> cases = {
      {"raw", "a" + key + "b", "a" + m + "b"},
      {"form-encoded", "q=k+y%26%22%2F%C3%A9%0A&", "q=" + m + "&"},
      {"JSON string", R"({"echo":"k y&\"/)" "\xc3\xa9" R"(\n"})", R"({"echo":")" + m + R"("})"},
      {"percent, lower-case hex", "k%20y%26%22%2f%c3%a9%0a", m},
      {"all forms at once", key + "|k+y%26%22%2F%C3%A9%0A|k%20y%26%22%2f%c3%a9%0a", m + "|" + m + "|" + m},
      {"base64 is not matched", base64::encode(key), base64::encode(key)},
      {"nothing echoed", "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_secret(c.text, key), c.expected) << c.name;
}

TEST(HideSecretTest, ScansWithoutOverlapsAndNeverRevisitsTheMarker) {
  // Matches start at offsets 0 and 2; the fifth `a` has no partner and stays.
  EXPECT_EQ(hide_secret("aaaaa", "aa"), "[hidden by Kovra][hidden by Kovra]a");
  EXPECT_EQ(hide_secret("a+b a b a%20b", "a b"), "[hidden by Kovra] [hidden by Kovra] [hidden by Kovra]");
  // The text a service sent is judged as sent, marker-like text included.
  EXPECT_EQ(hide_secret("x[hidden by Kovra]", "hidden by"), "x[[hidden by Kovra] Kovra]");
  // An empty secret hides nothing.
  EXPECT_EQ(hide_secret("text", ""), "text");
}

TEST(HideSecretTest, FormEncodingIsTheUrlStandardsSerializer) {
  // Here `*` stays and `~` is escaped.
  EXPECT_EQ(form_urlencoded::encoded("a b&*-._~"), "a+b%26*-._%7E");
}

}  // namespace
}  // namespace kovra::studio_connections

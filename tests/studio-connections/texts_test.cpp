// The core's error texts, the key check and the vault names.

#include <gtest/gtest.h>

#include "kovra/studio_connections/error_text.hpp"
#include "kovra/studio_connections/fetch_send.hpp"
#include "kovra/studio_connections/secrets.hpp"

namespace kovra::studio_connections {
namespace {

// error_text gives the code, a colon and one sentence in the asked language, with the connection's
// title filled in. A code without a sentence of its own, such as mcp_vault_timeout, gets the
// general refusal. A detail shows only where the sentence has a place for it, so the "dropped" of
// the host_refused row must not appear.
TEST(ErrorTextTest, SentencesByCodeAndLanguage) {
  struct Case {
    Error error;
    bool english;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Error::coded("studio_connection_unknown"), true,
       "studio_connection_unknown: The Studio does not declare this connection."},
      {Error::coded("studio_connection_unknown"), false, "studio_connection_unknown: Studio không khai kết nối này."},
      {Error::coded("studio_connection_https_only"), true,
       "studio_connection_https_only: Connections send over HTTPS only."},
      {detailed_failure("studio_connection_unreachable", "error sending request"), true,
       "studio_connection_unreachable: Could not reach CRM: error sending request"},
      {detailed_failure("studio_connection_unreachable", "x"), false,
       "studio_connection_unreachable: Không gọi được CRM: x"},
      {detailed_failure("studio_oauth_refused", "access_denied"), true,
       "studio_oauth_refused: Could not renew access to CRM: access_denied"},
      {Error::coded("studio_connection_not_configured"), true,
       "studio_connection_not_configured: No key is set for the CRM connection. Enter it in the Studio's settings."},
      {Error::coded("studio_connection_read_only_action"), true,
       "studio_connection_read_only_action: A read action cannot change anything at CRM. Declare the action with "
       "effect: 'write' to send such a request."},
      {Error::coded("studio_connection_response_too_large"), false,
       "studio_connection_response_too_large: Phản hồi lớn quá 8 MB."},
      {detailed_failure("studio_connection_host_refused", "dropped"), true,
       "studio_connection_host_refused: The CRM connection only sends to the hosts the Studio declares."},
      {Error::coded("mcp_vault_timeout"), true, "mcp_vault_timeout: The request to CRM was refused."},
      {Error::coded("mcp_vault_timeout"), false, "mcp_vault_timeout: Yêu cầu tới CRM bị từ chối."},
      // The sentence is chosen by the failure's code, never by what its message begins with.
      {Error::coded("secret_resolve", "studio_connection_unreachable: the vault is locked"), true,
       "secret_resolve: The request to CRM was refused."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.error, c.english, "CRM"), c.expected) << c.error.message;
  // An empty title is filled in as it is, which leaves two blanks in a row in "request to  was".
  EXPECT_EQ(error_text(Error::coded("studio_connection_request_invalid"), true, ""),
            "studio_connection_request_invalid: The request to  was refused.");
}

TEST(ErrorTextTest, DetailIsWhatTheFailureWasMadeWith) {
  // The detail has colons of its own, so it must come back whole: only the leading code and its
  // separator are taken off, not everything up to the last colon.
  const Error refused = detailed_failure("studio_oauth_refused", "invalid_grant: a: b");
  EXPECT_EQ(refused.code, "studio_oauth_refused");
  EXPECT_EQ(refused.message, "studio_oauth_refused: invalid_grant: a: b");
  EXPECT_EQ(failure_detail(refused), "invalid_grant: a: b");
  EXPECT_EQ(failure_detail(detailed_failure("studio_oauth_refused", "")), "");
  EXPECT_EQ(failure_detail(Error::coded("studio_oauth_refused")), "");
  // The code "studio_oauth" is a prefix of the message, but "_refused" follows it rather than a
  // colon and a blank. A bare prefix match would give a wrong detail here; the answer must be
  // empty.
  EXPECT_EQ(failure_detail(Error::coded("studio_oauth", "studio_oauth_refused: x")), "");
}

TEST(ErrorTextTest, TransportTextLosesTheAddress) {
  // The whole " for url (...)" tail goes, not just the query, because an address can carry a key,
  // as "?key=s" does here. The words before it stay.
  EXPECT_EQ(transport_error_text(
                Error::coded("x", "error sending request for url (https://a.example.com/?key=s)")),
            "error sending request");
  // A text that holds no address passes through unchanged.
  EXPECT_EQ(transport_error_text(Error::coded("x", "The connection failed.")),
            "The connection failed.");
}

TEST(SecretsTest, KeyCheckAndVaultName) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // 4096 bytes is the longest key taken. Blanks around a key are accepted, blanks alone are not.
  // Control characters are refused, including DEL (7f) and U+0085 (c2 85), while the no-break
  // space U+00A0 (c2 a0) passes; a lone ff is not valid UTF-8. The literals are split before "b"
  // because b is a hex digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {std::string(4096, 'k'), true},  {std::string(4097, 'k'), false}, {"   ", false},
      {"", false},                     {"  key  ", true},                {"a\tb", false},
      {"a\nb", false},                 {"a\xc2\x85" "b", false},         {"a\xc2\xa0" "b", true},
      {"a\x7f", false},                {"\xff", false},
  };
  // A failure prints only the key's length, so rows of equal length look alike: "a\tb" and "a\nb"
  // both show 3.
  for (const auto& c : cases) EXPECT_EQ(check_secret(c.key).has_value(), c.accepted) << c.key.size();
  EXPECT_EQ(secret_name("st-1", "crm"), "st-1/crm");
}

}  // namespace
}  // namespace kovra::studio_connections

// The core's error texts, the key check and the vault names.

#include <gtest/gtest.h>

#include "kovra/studio_connections/error_text.hpp"
#include "kovra/studio_connections/fetch_send.hpp"
#include "kovra/studio_connections/secrets.hpp"

namespace kovra::studio_connections {
namespace {

TEST(ErrorTextTest, SentencesByCodeAndLanguage) {
  struct Case {
    std::string message;
    bool english;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"studio_connection_unknown", true, "studio_connection_unknown: The Studio does not declare this connection."},
      {"studio_connection_unknown", false, "studio_connection_unknown: Studio không khai kết nối này."},
      {"studio_connection_https_only", true, "studio_connection_https_only: Connections send over HTTPS only."},
      {"studio_connection_unreachable: error sending request", true,
       "studio_connection_unreachable: Could not reach CRM: error sending request"},
      {"studio_connection_unreachable: x", false, "studio_connection_unreachable: Không gọi được CRM: x"},
      {"studio_oauth_refused: access_denied", true, "studio_oauth_refused: Could not renew access to CRM: access_denied"},
      {"studio_connection_not_configured", true,
       "studio_connection_not_configured: No key is set for the CRM connection. Enter it in the Studio's settings."},
      {"studio_connection_read_only_action", true,
       "studio_connection_read_only_action: A read action cannot change anything at CRM. Declare the action with "
       "effect: 'write' to send such a request."},
      {"studio_connection_response_too_large", false, "studio_connection_response_too_large: Phản hồi lớn quá 8 MB."},
      {"studio_connection_host_refused: dropped", true,
       "studio_connection_host_refused: The CRM connection only sends to the hosts the Studio declares."},
      {"mcp_vault_timeout", true, "mcp_vault_timeout: The request to CRM was refused."},
      {"mcp_vault_timeout", false, "mcp_vault_timeout: Yêu cầu tới CRM bị từ chối."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(Error::coded(c.message), c.english, "CRM"), c.expected) << c.message;
  EXPECT_EQ(error_text(Error::coded("studio_connection_request_invalid"), true, ""),
            "studio_connection_request_invalid: The request to  was refused.");
}

TEST(ErrorTextTest, TransportTextLosesTheAddress) {
  EXPECT_EQ(transport_error_text(Error("x", "error sending request for url (https://a.example.com/?key=s)")),
            "error sending request");
  EXPECT_EQ(transport_error_text(Error("x", "The connection failed.")), "The connection failed.");
}

TEST(SecretsTest, KeyCheckAndVaultName) {
  struct Case {
    std::string key;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(4096, 'k'), true},  {std::string(4097, 'k'), false}, {"   ", false},
      {"", false},                     {"  key  ", true},                {"a\tb", false},
      {"a\nb", false},                 {"a\xc2\x85" "b", false},         {"a\xc2\xa0" "b", true},
      {"a\x7f", false},                {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_secret(c.key).has_value(), c.accepted) << c.key.size();
  EXPECT_EQ(secret_name("st-1", "crm"), "st-1/crm");
}

}  // namespace
}  // namespace kovra::studio_connections

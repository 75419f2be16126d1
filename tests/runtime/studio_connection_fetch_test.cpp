// The fetch handler's answers before anything is sent, over a real state database: who may ask,
// what it asks, which install and connection, the write rule; and the check-time fetcher.

#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/studios/connection_fetcher.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

// The MCP server name a Studio asks under is "studio-" followed by this id, so the tests build the
// name from it.
constexpr std::string_view kFetchInstall = "5d0c1e9e-0d2f-4a51-9a43-1f6a7e2c9d11";
// The two connections differ in kind on purpose. "crm" takes a stored key and carries a Vietnamese
// title, which the expected refusals quote as "Khách hàng". "drive" is oauth2, so setting a plain
// key on it has to fail.
constexpr std::string_view kFetchManifest =
    R"({"contract":1,"id":"com.example.crm","name":{"en":"CRM"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"native","entry":"core/{os}-{arch}/core","protocol":"mcp-stdio"},"actions":"core",)"
    R"("connections":[{"kind":"api_key","key":"crm","title":{"en":"CRM","vi":"Khách hàng"},)"
    R"("hosts":["api.crm.example"],"inject":{"header":{"name":"X-Api-Key"}}},)"
    R"({"kind":"oauth2","key":"drive","title":{"en":"Drive"},"hosts":["api.drive.example"],"client":"public",)"
    R"("client_id":"c","authorization_url":"https://auth.drive.example/a",)"
    R"("token_url":"https://auth.drive.example/t"}]})";

struct StudioConnectionFetch : ::testing::Test, runtime::testing::MethodFixture {
  // Writes the install row straight into the state database, with no package on disk. The manifest
  // is spliced into an SQL literal, so it must not contain a single quote.
  StudioConnectionFetch() {
    exec("INSERT INTO studio_installs VALUES('" + std::string(kFetchInstall) + "','com.example.crm','1.0.0','d0','" +
         std::string(kFetchManifest) + "',NULL,'{}','x','x')");
  }

  // The answer as "code message", or the result's compact JSON.
  std::string answer(std::string server, std::string method, std::string params,
                     std::weak_ptr<StudioService> service = {}) {
    // An omitted service arrives as an empty pointer, which is expired just like one whose service
    // is gone. The dropped flag tells the two apart: while it is false the fixture's live service
    // is filled in.
    if (service.expired() && !dropped) service = subsystems->studios;
    auto value = json::parse(params);
    EXPECT_TRUE(value.has_value()) << params;
    // Runs the handler to its end on this thread, with a token that nobody cancels, so a test gets
    // a finished answer.
    auto answered = runtime.block_on(fetch(service, services, std::move(server), std::move(method), std::move(*value),
                                           async::CancellationToken()));
    // Both outcomes become one string, so a table row can state the exact code and message
    // together.
    if (const auto* error = std::get_if<tools_mcp::RpcError>(&answered)) {
      return std::to_string(error->code) + " " + error->message;
    }
    return json::to_string(std::get<json::Value>(answered));
  }

  bool dropped = false;
};

TEST_F(StudioConnectionFetch, AnswersBeforeAnythingIsSent) {
  const std::string studio = "studio-" + std::string(kFetchInstall);
  // Names no method and is otherwise a request the manifest allows, so the rows that use it are
  // refused for their server or method name alone.
  const std::string get = R"({"connection":"crm","url":"https://api.crm.example/v1"})";
  struct Case {
    std::string server;
    std::string method;
    std::string params;
    std::string expected;
  };
  // The rows go from the outermost check inwards. A server without the studio prefix and an
  // unknown method get the same -32601 echoing the method, while a well-formed id with no row gets
  // -32603. A missing url leaves the address in its message empty, hence the two spaces. Port 8443
  // is refused although the host name is declared, because the manifest lists the host without
  // that port. DELETE goes to a declared address, so the write rule is what stops it.
  const std::vector<Case> cases = {
      {"files", "kovra/connections/fetch", get, "-32601 kovra/connections/fetch"},
      {studio, "kovra/other", get, "-32601 kovra/other"},
      {"studio-00000000-0000-4000-8000-000000000000", "kovra/connections/fetch", get, "-32603 studio_not_installed"},
      {studio, "kovra/connections/fetch", R"({"connection":"crm"})",
       "-32603 studio_connection_request_invalid: Yêu cầu tới  bị từ chối."},
      {studio, "kovra/connections/fetch", R"({"connection":"billing","url":"https://api.crm.example/"})",
       "-32603 studio_connection_unknown: Studio không khai kết nối này."},
      {studio, "kovra/connections/fetch", R"({"connection":"crm","url":"https://api.crm.example:8443/"})",
       "-32603 studio_connection_host_refused: Kết nối Khách hàng chỉ gửi tới các địa chỉ Studio đã khai."},
      {studio, "kovra/connections/fetch", R"({"connection":"crm","url":"https://api.crm.example/","method":"DELETE"})",
       "-32603 studio_connection_read_only_action: Hành động chỉ đọc không được thay đổi gì ở Khách hàng. Khai "
       "hành động này là effect: 'write' để gửi yêu cầu ghi."},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.server, c.method, c.params), c.expected) << c.params;

  // A read action in progress does not make a write pass.
  auto reading = enter_core_call(subsystems->studios, std::string(kFetchInstall), false, /*writes=*/false);
  // The DELETE row above ran with no core call entered. Here one is entered with writes=false and
  // held by the local until the test ends, and a PUT is refused with the same code.
  EXPECT_NE(answer(studio, "kovra/connections/fetch",
                   R"({"connection":"crm","url":"https://api.crm.example/","method":"PUT"})")
                .find("studio_connection_read_only_action"),
            std::string::npos);

  // Gone with the service, whatever was asked.
  dropped = true;
  // The flag has to be set first, or answer() would swap the empty pointer for the live service.
  // The request itself is one the manifest allows, so the missing service is the reason for the
  // refusal.
  EXPECT_EQ(answer(studio, "kovra/connections/fetch", get, std::weak_ptr<StudioService>()),
            "-32603 studio_host_unavailable");
}

// Refusals that come before the vault is asked anything, so nothing is stored.
TEST_F(StudioConnectionFetch, SettingAKeyIsRefusedBeforeTheVault) {
  const std::string install(kFetchInstall);
  struct Case {
    json::Object params;
    std::string expected;
  };
  // "drive" exists but is not an api_key connection, so it fails on kind and not as unknown. A
  // blank secret, an absent one and one with a control character share a code. The bytes C2 85 are
  // U+0085 in UTF-8, a control character outside ASCII, and the literal is split so that the b is
  // not read as another hex digit.
  const std::vector<Case> cases = {
      {{{"id", "00000000-0000-4000-8000-000000000000"}, {"key", "crm"}, {"secret", "k"}}, "studio_not_installed"},
      {{{"id", install}, {"key", "billing"}, {"secret", "k"}}, "studio_connection_unknown"},
      {{{"id", install}, {"key", "drive"}, {"secret", "k"}}, "studio_connection_kind"},
      {{{"id", install}, {"key", "crm"}, {"secret", "  "}}, "studio_connection_secret_invalid"},
      {{{"id", install}, {"key", "crm"}}, "studio_connection_secret_invalid"},
      {{{"id", install}, {"key", "crm"}, {"secret", "a\xc2\x85" "b"}}, "studio_connection_secret_invalid"},
  };
  for (const auto& c : cases) {
    // Looks for the code anywhere in the reply, so the row does not depend on the text around it.
    EXPECT_NE(call("studio.connection.set", c.params).find(c.expected), std::string::npos) << c.expected;
  }
  // One count after the loop covers every row: had a single refusal come after the write, the
  // table would not be empty.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM studio_connections"), std::vector<std::string>{"0"});
}

TEST(CheckTimeFetcher, RefusesEveryOutsideRequest) {
  CheckTimeFetcher fetcher;
  std::vector<tools_mcp::ServerAnswer> answers;
  // The answers are collected by reference and read right after the calls with no waiting, so the
  // fetcher has to answer before handle() returns.
  auto keep = [&](tools_mcp::ServerAnswer answered) { answers.push_back(std::move(answered)); };
  fetcher.handle("studio-validate", "kovra/connections/fetch", json::Object{}, {}, keep);
  fetcher.handle("studio-validate", "kovra/other", json::Object{}, {}, keep);
  // Has to stop the test on a mismatch, because the lines below index into the vector.
  ASSERT_EQ(answers.size(), 2u);
  const auto& refused = std::get<tools_mcp::RpcError>(answers[0]);
  EXPECT_EQ(refused.code, -32603);
  EXPECT_EQ(refused.message, "studio_connection_unavailable: Lúc kiểm, Studio không gọi dịch vụ ngoài.");
  // An unknown method is still told apart from a refused fetch, with the same code and echoed name
  // that the real handler gives.
  EXPECT_EQ(std::get<tools_mcp::RpcError>(answers[1]).code, -32601);
  EXPECT_EQ(std::get<tools_mcp::RpcError>(answers[1]).message, "kovra/other");
}

}  // namespace
}  // namespace kovra::runtime::studios

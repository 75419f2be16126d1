// Connection configurations: the validation codes and their order, endpoint normalisation, and
// the strict reader and compact writer.

#include <gtest/gtest.h>

#include "kovra/tools_mcp/config.hpp"

namespace kovra::tools_mcp {
namespace {

// Checks connection configurations from both sides: validate_config on values built in code, and
// the JSON reader and writer on text. The validation cases start from the valid configuration
// built here and change one thing, or two where the order of the checks matters. Expected results
// are compared as text, either "ok" or the message of the error. The reader is then shown to fill
// in defaults, to survive a round trip and to refuse input it does not know.
ConnectionConfig stdio_config() {
  ConnectionConfig config;
  config.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  config.name = "Server";
  config.transport.value = TransportConfig::Stdio{"node", {"server.js"}, "/", {}};
  return config;
}

// Keeps the valid id and name, so a failing case can only be due to the endpoint.
ConnectionConfig http_config(std::string endpoint) {
  auto config = stdio_config();
  config.transport.value = TransportConfig::StreamableHttp{std::move(endpoint)};
  return config;
}

std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message; }

TEST(McpConfig, ValidationCodesInTheirOrder) {
  struct Case {
    const char* name;
    ConnectionConfig config;
    std::string expected;
  };
  // Takes a generic callable and gives it a fresh copy, so no change leaks from one case to the
  // next.
  auto with = [](auto change) {
    auto config = stdio_config();
    change(config);
    return config;
  };
  // std::get throws if the transport is not stdio, so this is only for configurations that come
  // from stdio_config().
  auto stdio = [](ConnectionConfig& c) -> TransportConfig::Stdio& {
    return std::get<TransportConfig::Stdio>(c.transport.value);
  };
  // Plain http passes only for loopback, in whatever spelling the URL parser reduces to it, while
  // https may go anywhere. A bare "?" or "#" is refused although nothing follows it. Faults found
  // by the URL parser keep the parser's own message: port 99999 is above 65535 and gives "invalid
  // port number", not an mcp_ code.
  const std::vector<Case> cases = {
      {"plain", stdio_config(), "ok"},
      {"empty name is a schema fault", with([](auto& c) { c.name = ""; }), "mcp_connection_invalid"},
      {"ideographic spaces", with([](auto& c) { c.name = "\u3000\u00a0 \t"; }), "mcp_name_invalid"},
      {"240 characters of three bytes", with([](auto& c) {
         // The character takes three bytes in UTF-8, so the name is 720 bytes long and still
         // passes. The limit of 240 counts characters, and the next case fails with 241 of one
         // byte each.
         c.name.clear();
         for (int i = 0; i < 240; ++i) c.name += "\u3042";
       }),
       "ok"},
      {"241 characters", with([](auto& c) { c.name = std::string(241, 'a'); }), "mcp_connection_invalid"},
      {"relative cwd before empty command", with([&](auto& c) {
         // Both fields are wrong here, and the code returned shows that the working directory is
         // checked before the command.
         stdio(c).cwd = "tmp";
         stdio(c).command = "";
       }),
       "mcp_cwd_invalid"},
      {"tilde cwd", with([&](auto& c) { stdio(c).cwd = "~/x"; }), "mcp_cwd_invalid"},
      {"command with a carriage return", with([&](auto& c) { stdio(c).command = "node\r"; }), "mcp_command_invalid"},
      {"tab in command", with([&](auto& c) { stdio(c).command = "no\tde"; }), "ok"},
      {"128 arguments", with([&](auto& c) { stdio(c).args.assign(128, "a\n"); }), "ok"},
      {"129 arguments", with([&](auto& c) { stdio(c).args.assign(129, "a"); }), "mcp_connection_invalid"},
      {"65 variables", with([&](auto& c) {
         // The names V0 to V64 have to differ, because a repeated key would overwrite its entry
         // and leave fewer than 65.
         for (int i = 0; i < 65; ++i) stdio(c).env["V" + std::to_string(i)] = "x";
       }),
       "mcp_connection_invalid"},
      {"credential_ref of 129", with([](auto& c) { c.credential_ref = std::string(129, 'c'); }),
       "mcp_connection_invalid"},
      {"https anywhere", http_config("https://10.0.0.1:8443/mcp"), "ok"},
      {"http to 127.1", http_config("http://127.1:3000/mcp"), "ok"},
      {"http to loopback in octal and hexadecimal", http_config("http://0177.0x0.1/mcp"), "ok"},
      {"http to one number past 255", http_config("http://127.0.0.256/mcp"), "invalid IPv4 address"},
      {"http to LOCALHOST", http_config("HTTP://LOCALHOST/mcp"), "ok"},
      {"http to every loopback spelling of IPv6", http_config("http://[0:0:0:0:0:0:0:1]:9/"), "ok"},
      {"http to localhost.", http_config("http://localhost./mcp"), "mcp_endpoint_invalid"},
      {"http to 127.0.0.2", http_config("http://127.0.0.2/mcp"), "mcp_endpoint_invalid"},
      {"bare query", http_config("https://example.com/mcp?"), "mcp_endpoint_invalid"},
      {"bare fragment", http_config("https://example.com/mcp#"), "mcp_endpoint_invalid"},
      {"user information", http_config("https://user@example.com/"), "mcp_endpoint_invalid"},
      {"other scheme", http_config("ftp://example.com/"), "mcp_endpoint_invalid"},
      {"empty endpoint fails in the parser", http_config(""), "relative URL without a base"},
      {"bad port", http_config("https://example.com:99999/"), "invalid port number"},
      {"international name", http_config("https://b\xc3\xbc" "cher.example/mcp"), "invalid international domain name"},
      {"punycode label as written", http_config("https://xn--a.example/mcp"), "ok"},
  };
  // Uses EXPECT, so one wrong case does not hide the ones after it.
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_config(c.config)), c.expected) << c.name;
}

TEST(McpConfig, ReaderIsStrictAndWriterCompact) {
  // The input leaves out args, credential_ref and enabled, and lists "b" before "a".
  auto read = read_config_text(
      R"({"id":"a","name":"n","revision":"","transport":{"transport":"stdio","command":"c","cwd":"/","env":{"b":"2",)"
      R"("a":"1"}}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->enabled);
  EXPECT_FALSE(read->credential_ref);
  // The writer spells out the members that were left out and puts the variables in key order, so
  // equal configurations give equal text whatever order they were read in.
  EXPECT_EQ(config_text(*read),
            R"({"id":"a","name":"n","revision":"","transport":{"transport":"stdio","command":"c","args":[],"cwd":"/",)"
            R"("env":{"a":"1","b":"2"}},"credential_ref":null,"enabled":true})");
  auto again = read_config_text(config_text(*read));
  ASSERT_TRUE(again);
  // Writing and reading again must lose nothing, defaults included.
  EXPECT_EQ(*again, *read);

  // In turn: an unknown member at the top, a repeated key, an unknown transport, and an unknown
  // member inside the transport. A lenient reader would silently ignore or overwrite these.
  for (std::string_view bad : {
           R"({"id":"a","name":"n","revision":"","transport":{"transport":"stdio","command":"c","cwd":"/"},"extra":1})",
           R"({"id":"a","id":"b","name":"n","revision":"","transport":{"transport":"stdio","command":"c","cwd":"/"}})",
           R"({"id":"a","name":"n","revision":"","transport":{"transport":"sse","endpoint":"x"}})",
           R"({"id":"a","name":"n","revision":"","transport":{"transport":"stdio","command":"c","cwd":"/","port":1}})",
       }) {
    EXPECT_FALSE(read_config_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace kovra::tools_mcp

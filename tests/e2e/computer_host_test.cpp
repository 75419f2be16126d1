// The program's `--computer-host` mode over its standard streams, without a screen: the hello
// gate, requests that are dropped unanswered, and a driver that may not control the computer.

#include <gtest/gtest.h>

#include "e2e/runtime_process.hpp"

namespace kovra::e2e {
namespace {

// No session bus, so no accessibility bus: this program may not control the computer.
const std::vector<std::string> kNoBus = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kovra-bus"};

std::string with_status(std::string reply_head, const json::Value& status, int session) {
  return reply_head + R"(,"status":)" + json::to_string(status) + R"(,"session":)" + std::to_string(session) + "}";
}

TEST(ComputerHost, GateDroppedLinesAndAnUntrustedDriver) {
  RuntimeProcess program({"--computer-host"}, kNoBus);
  ASSERT_TRUE(program.write_line(R"({"id":1,"op":"status"})"));
  auto first = program.read_json();
  ASSERT_TRUE(first);
  const json::Value status = first->at("status");
  EXPECT_EQ(status.at("connected"), false);
  EXPECT_EQ(json::to_string(*first),
            with_status(R"({"id":1,"error":{"message":"computer host: hello first"})", status, 0));

  struct Case {
    std::string line;
    std::string reply;  // empty: none; the reply's head, before `status` and `session`
  };
  const std::string too_long = R"({"id":20,"op":"status","pad":")" + std::string(64u << 20, 'x') + R"("})";
  const std::vector<Case> cases = {
      {R"({"id":2,"op":"cancel","target":1})", R"({"id":2,"error":{"message":"computer host: hello first"})"},
      {"", ""},
      {"not json", ""},
      {R"({"op":"status"})", ""},
      {R"({"id":-1,"op":"status"})", ""},
      {R"({"id":3,"op":"launch"})", ""},
      {R"({"id":4,"op":"hello"})", ""},
      {R"({"id":5,"op":"hello","version":2} x)", ""},
      {R"({"id":6,"op":"connect","consent":{"keep":true,"keep":false}})", ""},
      {too_long, ""},
      {R"({"id":7,"op":"hello","version":3})",
       R"({"id":7,"error":{"message":"computer host speaks protocol 2, not 3"})"},
      {R"({"id":8,"op":"status"})", R"({"id":8,"error":{"message":"computer host: hello first"})"},
      {"{\"id\":9,\"op\":\"hello\",\"version\":2,\"extra\":true}\r", R"({"id":9,"value":{"version":2})"},
      // A cancel is never answered, also when nothing runs under its target.
      {R"({"id":10,"op":"cancel","target":99})", ""},
      {R"({"id":11,"op":"owns","run":"r1"})", R"({"id":11,"value":false)"},
      {R"({"id":12,"op":"bind","run":"r1"})", R"({"id":12,"value":null)"},
      {R"({"id":13,"op":"owns","run":"r1"})", R"({"id":13,"value":true)"},
      {R"({"id":14,"op":"release","run":"r2"})", R"({"id":14,"value":false)"},
      {R"({"id":15,"op":"clear"})", R"({"id":15,"value":null)"},
      {R"({"id":16,"op":"release"})", R"({"id":16,"value":true)"},
      {R"({"id":17,"op":"drive","call":{"call":"windows"}})",
       R"({"id":17,"value":{"answer":"failed","error":{"kind":"failed","reason":"Accessibility is not available: )"
       R"(Accessibility is not granted to this application. Allow it in System Settings, Privacy & Security, )"
       R"(Accessibility."},"knows_targets":false})"},
      {R"({"id":18,"op":"hello","version":2})", R"({"id":18,"value":{"version":2})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(program.write_line(c.line));
    if (c.reply.empty()) continue;
    // Every line before this one was read in order, so a reply to a dropped line would come first.
    auto reply = program.read_json(30s);
    ASSERT_TRUE(reply) << c.line.substr(0, 80);
    EXPECT_EQ(json::to_string(*reply), with_status(c.reply, status, 0)) << c.line.substr(0, 80);
  }
  program.close_input();
  EXPECT_EQ(program.read_line(5s), std::nullopt);
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(ComputerHost, EndsWithTheInput) {
  struct Case {
    std::string input;
    std::vector<std::string> replies;  // the ids of the lines written
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Input that ends right after the hello: its reply, then a clean end.
      {"{\"id\":1,\"op\":\"hello\",\"version\":2}", {"1"}, 0, ""},
      // Bytes that are not UTF-8 end the mode at once.
      {"{\"id\":2,\"op\":\"st\xff\"}\n", {}, 1,
       "computer host: standard input could not be read as UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    RuntimeProcess program({"--computer-host"}, kNoBus);
    ASSERT_TRUE(program.write_raw(c.input));
    program.close_input();
    std::vector<std::string> ids;
    while (auto line = program.read_json(10s)) ids.push_back(json::to_string(line->at("id")));
    EXPECT_EQ(ids, c.replies);
    EXPECT_EQ(program.wait_exit(), c.status);
    EXPECT_EQ(program.stderr_text(), c.error);
  }
}

}  // namespace
}  // namespace kovra::e2e

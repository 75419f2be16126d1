// The native messaging host driven the way a browser drives it (length-prefixed messages on its
// standard streams) against a loopback listener standing in for the runtime: the start-up
// refusals, the handshake, the relay both ways and its exact size limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include "e2e/runtime_process.hpp"
#include "kovra/base/json.hpp"
#include "support/loopback_listener.hpp"

namespace kovra::e2e {
namespace {

using testing::LoopbackConnection;
using testing::LoopbackListener;

// Serves both as the origin argument and as the one entry in the descriptor's `allowed_origins`.
// The final slash counts: a refusal case below drops it and expects to be turned away.
constexpr std::string_view kHostOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr std::string_view kWelcome = R"({"connected":true,"capabilities":["readiness_events_v1"]})"
                                      "\n";
// Counted differently each way: from the browser it bounds the text after the length header, from
// the runtime it bounds the line with its line feed, so a runtime message can be one byte shorter.
constexpr std::size_t kLimit = 1'048'576;

// The port is a JSON value, not an integer, so that cases can store 0, 65536, 8080.5 or a string.
// Without a token the member is left out altogether, not written as null.
std::string host_descriptor(json::Value port, bool with_token = true) {
  json::Object out;
  out["port"] = std::move(port);
  // relaying() rebuilds this same 72-character token to compare the hello with, so the two must
  // change together.
  if (with_token) out["token"] = std::string(72, 't');
  out["allowed_origins"] = json::Array{json::Value(kHostOrigin)};
  return json::to_string(out);
}

// Each call replaces the one `extension.json` in `dir`. The temporary stream is destroyed at the
// end of its statement, which flushes and closes the file before a host can be started on the
// path.
std::filesystem::path write_descriptor_file(const TempDir& dir, const std::string& text) {
  auto path = dir.path() / "extension.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

// The length goes first as four bytes in the machine's own byte order, then the text: "{oops"
// gives a header holding 5 and a frame of 9 bytes. The header is not part of the length.
std::string native_frame(std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out.append(text);
}

// The next native message the host wrote, as text.
std::optional<std::string> next_message(RuntimeProcess& host, std::chrono::milliseconds timeout = 10s) {
  // Header and body are each given the whole timeout. A missing header ends the call early, as
  // there is no length to read by.
  auto header = host.read_bytes(4, timeout);
  if (!header) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, header->data(), sizeof length);
  return host.read_bytes(length, timeout);
}

std::unique_ptr<RuntimeProcess> start_host(std::vector<std::string> args) {
  return std::make_unique<RuntimeProcess>(std::move(args), std::vector<std::string>{}, KOVRA_NATIVE_HOST_PROGRAM);
}

// A host past its handshake with `listener`, its connection, and the messages it announced.
struct Relaying {
  // Members are destroyed in reverse order, so the connection goes before the process object does.
  std::unique_ptr<RuntimeProcess> host;
  LoopbackConnection runtime;
  std::string readiness_id;
};

// The order is the protocol's: the descriptor must hold the listener's port before the host
// starts, the hello is read before the welcome is sent, and both announcements are taken off the
// stream so that a test's next read sees relayed traffic. Checks are EXPECTs because an ASSERT
// cannot be used in a function that returns a value.
Relaying relaying(const TempDir& dir, LoopbackListener& listener, std::string_view after_welcome = {}) {
  Relaying out;
  const auto path = write_descriptor_file(dir, host_descriptor(listener.port()));
  out.host = start_host({"--descriptor", path.string(), std::string(kHostOrigin)});
  out.runtime = listener.accept();
  EXPECT_TRUE(out.runtime.valid());
  auto hello = out.runtime.read_line();
  EXPECT_EQ(hello.value_or(""),
            R"({"token":")" + std::string(72, 't') + R"(","origin":")" + std::string(kHostOrigin) + "\"}");
  // One write carries the welcome and whatever follows, so the host may receive relay data
  // together with the last line of its handshake.
  out.runtime.write(std::string(kWelcome) + std::string(after_welcome));
  EXPECT_EQ(next_message(*out.host).value_or(""), R"({"event":"connected","protocol_version":1})");
  auto readiness = json::parse(next_message(*out.host).value_or(""));
  EXPECT_TRUE(readiness.has_value());
  if (readiness && readiness->is_object()) {
    out.readiness_id = std::string(readiness->as_object().at("id").as_string());
    EXPECT_EQ(json::to_string(readiness->as_object().at("params")), R"({"readiness_events_v1":true})");
  }
  // The prefix takes 10 of the 46 characters, which leaves 36 for the part after it.
  EXPECT_EQ(out.readiness_id.size(), 46u);
  EXPECT_TRUE(out.readiness_id.starts_with("readiness-"));
  return out;
}

// Start-up refusals: each ends the program with status 1 and one "Error: " line.
TEST(NativeHost, RefusesBadStartsWithItsErrorLine) {
  TempDir dir;
  LoopbackListener silent;  // accepts, then closes without a welcome
  const std::string origin(kHostOrigin);
  const auto absolute = [&](const std::string& text) { return write_descriptor_file(dir, text).string(); };
  struct Case {
    std::string name;
    // A function, not a ready list: the cases share one descriptor file, so each must write its
    // own text just before its host starts. Built up front, they would all find the last text
    // written.
    std::function<std::vector<std::string>()> args;
    std::string error;
  };
  // Spaces after a JSON value are legal, so padding changes the size and nothing else. This text
  // is exactly 16,384 bytes, and one more space makes the refused 16,385.
  std::string exact(16'384, ' ');
  const std::string compact = host_descriptor(silent.port());
  exact.replace(0, compact.size(), compact);
  const std::vector<Case> cases = {
      {"no arguments", [] { return std::vector<std::string>{}; }, "Missing browser origin."},
      {"started by the browser directly", [&] { return std::vector<std::string>{origin}; },
       "Native host must be registered by Kovra Desktop."},
      {"no descriptor", [] { return std::vector<std::string>{"--descriptor"}; }, "Missing descriptor."},
      {"no origin",
       [] {
         return std::vector<std::string>{"--descriptor", "/x.json"};
       },
       "Missing browser origin."},
      {"relative descriptor",
       [&] {
         return std::vector<std::string>{"--descriptor", "x.json", origin};
       },
       "Descriptor must be absolute."},
      {"origin not UTF-8",
       [] {
         // The byte 0xFF cannot occur anywhere in valid UTF-8.
         return std::vector<std::string>{"--descriptor", "/x.json", "\xff"};
       },
       "Invalid browser origin."},
      {"descriptor of 16,385 bytes",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(exact + " "), origin};
       },
       "Descriptor too large."},
      {"origin not allowed",
       [&] {
         // The port is a valid one, so that the origin without its last character is the only
         // thing left to refuse.
         return std::vector<std::string>{"--descriptor", absolute(host_descriptor(8080)),
                                         origin.substr(0, origin.size() - 1)};
       },
       "Browser extension not allowed."},
      {"port 0",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(host_descriptor(0)), origin};
       },
       "Invalid port."},
      {"port 65536",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(host_descriptor(65536)), origin};
       },
       "Invalid port."},
      {"fractional port",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(host_descriptor(8080.5)), origin};
       },
       "Invalid port."},
      {"port as text",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(host_descriptor("8080")), origin};
       },
       "Invalid port."},
      // 16,384 bytes are read; the runtime then refuses the hello by closing.
      {"descriptor of 16,384 bytes, hello refused",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(exact), origin};
       },
       "Invalid handshake."},
      {"no token, hello refused",
       [&] {
         return std::vector<std::string>{"--descriptor", absolute(host_descriptor(silent.port(), false)), origin};
       },
       "Invalid handshake."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start_host(c.args());
    // Only these cases get as far as connecting. Accepting in the others would wait for a
    // connection that is not coming.
    if (c.error == "Invalid handshake.") {
      auto runtime = silent.accept();
      ASSERT_TRUE(runtime.valid());
      auto hello = json::parse(runtime.read_line().value_or(""));
      ASSERT_TRUE(hello.has_value());
      EXPECT_EQ(hello->as_object().at("origin"), json::Value(kHostOrigin));
      // Closing has to come before the wait for the exit: a connection left open would run into
      // the welcome deadline, which has a different error text.
      runtime.close();
    }
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_EQ(host->stderr_text(), "Error: " + c.error + "\n");
  }
}

TEST(NativeHost, WelcomeDecidesWhetherTheHostGoesOn) {
  TempDir dir;
  LoopbackListener listener;
  const auto path = write_descriptor_file(dir, host_descriptor(listener.port())).string();
  {
    auto host = start_host({"--descriptor", path, std::string(kHostOrigin)});
    auto runtime = listener.accept();
    runtime.write("{\"connected\":false}\n");
    EXPECT_EQ(host->wait_exit(), 1);
    EXPECT_EQ(host->stderr_text(), "Error: Desktop rejected connection.\n");
  }
  {
    // A runtime that never answers the hello: the welcome deadline of 5 seconds.
    auto host = start_host({"--descriptor", path, std::string(kHostOrigin)});
    // The connection is kept in a variable though nothing is sent on it, since closing it would
    // end the handshake at once instead of letting the deadline pass.
    auto runtime = listener.accept();
    // Still running after 1 second, then gone within 8 more: a 5-second deadline falls about 4
    // seconds into the second wait.
    EXPECT_EQ(host->wait_exit(1s), std::nullopt);
    EXPECT_EQ(host->wait_exit(8s), 1);
    EXPECT_EQ(host->stderr_text(), "Error: deadline has elapsed\n");
  }
  {
    // Without the capability there is no readiness request, and relaying starts all the same.
    auto host = start_host({"--descriptor", path, std::string(kHostOrigin)});
    auto runtime = listener.accept();
    // Both lines go out together. Reading the relayed message directly after "connected" is what
    // shows that no readiness request came between them.
    runtime.write("{\"connected\":true}\n{ \"id\" : \"a\" }\n");
    EXPECT_EQ(next_message(*host).value_or(""), R"({"event":"connected","protocol_version":1})");
    EXPECT_EQ(next_message(*host).value_or(""), R"({"id":"a"})");
  }
}

TEST(NativeHost, RelaysBothWaysUpToTheLimits) {
  TempDir dir;
  LoopbackListener listener;
  // A line sent right behind the welcome is relayed, in the compact form.
  auto link = relaying(dir, listener, "{ \"id\": \"early\", \"result\": [1, 2] }\n");
  EXPECT_EQ(next_message(*link.host).value_or(""), R"({"id":"early","result":[1,2]})");

  // The extension's answer to the readiness request stays with the host; others pass.
  const std::string readiness_reply = R"({"id":")" + link.readiness_id + R"(","result":{"connected":true}})";
  // Nothing reports a reply that was held back. The proof is that the next line the runtime reads
  // is the second message, not this one.
  link.host->write_raw(native_frame(readiness_reply));
  link.host->write_raw(native_frame(R"({ "event" : "browser.readiness", "tab_authorized" : true })"));
  EXPECT_EQ(link.runtime.read_line().value_or(""), R"({"event":"browser.readiness","tab_authorized":true})");

  // The largest message each way: 1,048,576 bytes.
  const std::string largest = "\"" + std::string(kLimit - 2, 'b') + "\"";
  // Writing from a second thread lets this one drain the runtime's side meanwhile. On a single
  // thread, a megabyte could fill the buffers and block with nobody reading.
  std::thread writer([&] { link.host->write_raw(native_frame(largest)); });
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
  EXPECT_TRUE(link.runtime.read_line(20s) == largest);
  writer.join();
  const std::string longest_line = "\"" + std::string(kLimit - 3, 'r') + "\"";  // 1,048,576 with its line feed
  link.runtime.write(longest_line + "\n");
  EXPECT_TRUE(next_message(*link.host, 20s) == longest_line);

  // One byte more from the browser ends the relay quietly.
  link.host->write_raw(native_frame(largest + " "));
  EXPECT_EQ(link.host->wait_exit(), 0);
  EXPECT_TRUE(link.runtime.ended());
  EXPECT_EQ(link.host->stderr_text(), "");
}

TEST(NativeHost, EndsQuietlyWhenEitherSideStops) {
  TempDir dir;
  LoopbackListener listener;
  // 1,048,574 letters, two quotes and the line feed: one byte over what a runtime line may hold.
  const std::string overlong = "\"" + std::string(kLimit - 2, 'r') + "\"\n";  // 1,048,577 bytes
  struct Case {
    std::string name;
    std::function<void(Relaying&)> stop;
  };
  const std::vector<Case> cases = {
      {"message of length 0", [](Relaying& l) { l.host->write_raw(std::string(4, '\0')); }},
      {"browser closes the port", [](Relaying& l) { l.host->close_input(); }},
      {"message that is not JSON", [](Relaying& l) { l.host->write_raw(native_frame("{oops")); }},
      {"runtime line over the limit", [&](Relaying& l) { l.runtime.write(overlong); }},
      {"runtime closes", [](Relaying& l) { l.runtime.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host and connection for each case, since every stop ends the relay it is used on.
    auto link = relaying(dir, listener);
    c.stop(link);
    EXPECT_EQ(link.host->wait_exit(), 0);
    EXPECT_EQ(link.host->stderr_text(), "");
  }
}

}  // namespace
}  // namespace kovra::e2e

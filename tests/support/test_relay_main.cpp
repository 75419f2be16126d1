// kovra-test-relay: the loopback relay as a program, for runs driven over pipes. It prints
// {"http":P,"ws":Q,"wss":R} once its listeners are up, then reads one JSON command a line and
// answers each with one line ({"ok":...} or the data asked for) until its input ends.
//
// Arguments: --token T (the bearer token it expects), --ca-file PATH (where to copy its test CA).
// Commands: {"script":{"route":"GET /devices","status":404,"body":"...","content_type":"...",
// "shape":"body|redirect|oversize_length|oversize_chunked|hang|reset_mid_body","size":N,
// "delay_ms":N,"times":N}}, {"send":{"socket":N,"frame":{...}}} (no socket: the newest open one),
// {"ready":<frame or null>}, {"drop":N}, {"close":N}, {"stall":N}, {"garbage":N}, {"oversize":N},
// {"shift_clock":S}, {"devices":{}}, {"log":{}} (one line per entry, then {"log_end":count}).

#include <filesystem>
#include <iostream>
#include <string>

#include "support/test_relay.hpp"

namespace {

using kovra::testing::RelayReply;
using kovra::testing::TestRelay;
namespace json = kovra::json;

// The flush matters because standard output is block-buffered on a pipe: without it a driver
// waiting for an answer would hang while the line sat in the buffer.
void say(const json::Value& value) { std::cout << json::to_string(value) << "\n" << std::flush; }

json::Object ok(bool done = true) {
  json::Object out;
  out["ok"] = done;
  return out;
}

// A member that is absent or not an integer counts as not given. With a fallback of 200,
// "status":404 yields 404, while "status":"404" yields 200 and raises no error.
std::int64_t integer(const json::Object& object, std::string_view name, std::int64_t fallback) {
  const auto* member = object.if_contains(name);
  return member != nullptr && member->is_int64() ? member->as_int64() : fallback;
}

std::string text(const json::Object& object, std::string_view name, std::string fallback = {}) {
  const auto* member = object.if_contains(name);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : fallback;
}

// Names match exactly, case included. An unknown one yields nullopt, so script can refuse it
// rather than serve a default shape.
std::optional<RelayReply::Shape> shape_named(const std::string& name) {
  using Shape = RelayReply::Shape;
  if (name == "body") return Shape::body;
  if (name == "redirect") return Shape::redirect;
  if (name == "oversize_length") return Shape::oversize_length;
  if (name == "oversize_chunked") return Shape::oversize_chunked;
  if (name == "hang") return Shape::hang;
  if (name == "reset_mid_body") return Shape::reset_mid_body;
  return std::nullopt;
}

// Route and shape are both resolved before anything reaches the relay, so a refused script changes
// nothing. A missing shape means "body", but a misspelt one is refused. Given only a route, the
// reply is an empty 200 of type application/json, with no delay, used for one time.
json::Object script(TestRelay& relay, const json::Object& params) {
  const auto route = kovra::testing::route_named(text(params, "route"));
  const auto shape = shape_named(text(params, "shape", "body"));
  if (!route || !shape) return ok(false);
  RelayReply reply;
  reply.shape = *shape;
  reply.status = static_cast<int>(integer(params, "status", 200));
  reply.body = text(params, "body");
  reply.content_type = text(params, "content_type", "application/json");
  reply.size = static_cast<std::size_t>(integer(params, "size", 0));
  reply.delay = std::chrono::milliseconds(integer(params, "delay_ms", 0));
  relay.script(*route, std::move(reply), static_cast<int>(integer(params, "times", 1)));
  return ok();
}

// Only a positive integer names a socket; null, 0, negatives and other types all fall back to the
// relay's choice, so {"drop":null} and {"drop":0} act alike. The result is 0 when no socket is
// open.
std::uint64_t socket_of(const TestRelay& relay, const json::Value& value) {
  if (value.is_int64() && value.as_int64() > 0) return static_cast<std::uint64_t>(value.as_int64());
  return relay.open_socket().value_or(0);
}

json::Object devices(const TestRelay& relay) {
  json::Array out;
  for (const auto& device : relay.devices()) {
    json::Object record;
    record["id"] = device.id;
    record["host_enabled"] = device.host_enabled;
    record["revision"] = device.revision;
    record["online"] = device.online;
    record["sync_sequence"] = device.sync_sequence;
    json::Array patches;
    for (const auto& patch : device.patches) patches.push_back(json::Value(patch));
    record["patches"] = std::move(patches);
    out.push_back(std::move(record));
  }
  json::Object answer;
  answer["devices"] = std::move(out);
  return answer;
}

// Carries out one command; false when the program should end.
bool command(TestRelay& relay, const json::Object& line) {
  // An empty object gets no answer line, and the check must come first because the next statement
  // dereferences begin().
  if (line.empty()) return true;
  // Only the first member is carried out: {"drop":1,"close":2} drops socket 1 and ignores the
  // close.
  const auto& [name, value] = *line.begin();
  const json::Object empty;
  // A value that is no object reads as one without members, so the lookups below need no type
  // check. The reference may bind to the local, which therefore has to outlive it.
  const json::Object& params = value.is_object() ? value.as_object() : empty;
  if (name == "script") return say(script(relay, params)), true;
  if (name == "send") {
    const auto* frame = params.if_contains("frame");
    // A missing member becomes a null value, which socket_of turns into its fallback.
    const auto socket = socket_of(relay, params.contains("socket") ? params.at("socket") : json::Value());
    return say(ok(frame != nullptr && relay.send(socket, *frame))), true;
  }
  if (name == "ready") {
    relay.set_ready_frame(value.is_null() ? std::nullopt : std::optional<json::Value>(value));
    return say(ok()), true;
  }
  // For this and the next four commands the comma runs the action before the answer is printed.
  // The ok is unconditional: it doesn't tell whether a socket was there to act on.
  if (name == "drop") return relay.drop(socket_of(relay, value)), say(ok()), true;
  if (name == "close") return relay.close(socket_of(relay, value)), say(ok()), true;
  if (name == "stall") return relay.stall(socket_of(relay, value)), say(ok()), true;
  if (name == "garbage") return relay.send_garbage(socket_of(relay, value)), say(ok()), true;
  if (name == "oversize") return relay.send_oversize(socket_of(relay, value)), say(ok()), true;
  // A value that is not an integer matches no branch further down either, and ends in the final
  // ok:false.
  if (name == "shift_clock" && value.is_int64()) {
    relay.shift_clock(std::chrono::seconds(value.as_int64()));
    return say(ok()), true;
  }
  if (name == "devices") return say(devices(relay)), true;
  if (name == "log") {
    // Working from one local copy keeps log_end equal to the number of lines printed, even if
    // sockets log more meanwhile.
    const auto log = relay.log();
    for (const auto& entry : log) say(kovra::testing::relay_log_json(entry));
    json::Object end;
    end["log_end"] = log.size();
    return say(end), true;
  }
  // Ends the program as the end of input does, with no answer line.
  if (name == "stop") return false;
  return say(ok(false)), true;
}

}  // namespace

int main(int argc, char** argv) {
  kovra::testing::RelayOptions options;
  std::string ca_copy;
  // Arguments are taken in pairs, so a last flag without a value is ignored: with "--token T
  // --ca-file", argc is 4 and the loop stops at i = 3. An unknown flag is skipped along with its
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--token") options.token = argv[i + 1];
    if (flag == "--ca-file") ca_copy = argv[i + 1];
  }
  TestRelay relay(std::move(options));
  if (!relay.ready()) {
    std::cerr << "kovra-test-relay: the listeners or the test CA could not be made\n";
    return 1;
  }
  if (!ca_copy.empty()) {
    std::error_code failed;
    // The copy comes before the ports are printed, so a driver that has read that line can already
    // open the CA file. The error_code overload reports failure without throwing.
    std::filesystem::copy_file(relay.ca_file(), ca_copy, std::filesystem::copy_options::overwrite_existing, failed);
    if (failed) {
      std::cerr << "kovra-test-relay: cannot write " << ca_copy << "\n";
      return 1;
    }
  }
  json::Object ports;
  ports["http"] = relay.http_port();
  ports["ws"] = relay.ws_port();
  ports["wss"] = relay.wss_port();
  say(ports);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto parsed = json::parse(line);
    // A malformed line is answered and skipped, so one bad command doesn't end the run.
    if (!parsed || !parsed->is_object()) {
      say(ok(false));
      continue;
    }
    if (!command(relay, parsed->as_object())) break;
  }
  return 0;
}

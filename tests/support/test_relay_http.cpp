// The relay's HTTP side: each request is read with Beast, checked as the relay service checks a
// device's requests (bearer, content type, header order, the four signature headers against the
// relay's own clock and nonce memory, the registration signature over the posted key), logged,
// and answered by the route or by a test's script. Answers are written by hand so that a script
// can announce a size it never sends, hang, or reset the connection part-way.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "kovra/base/ascii.hpp"
#include "support/test_relay_state.hpp"

namespace kovra::testing::relay_detail {
namespace http_detail {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// Only the status and code reach the client. The reason is kept for the log, where a test can read
// why a request was turned down.
struct Refusal {
  int status;
  std::string code;
  std::string reason;
};

// The code is pasted in without escaping, so it must hold no quote or backslash.
Answer code_answer(int status, std::string_view code) {
  return Answer{status, R"({"detail":{"code":")" + std::string(code) + R"("}})"};
}

// A status outside this table, such as the 403 of authorize_command, is sent with the word
// "Status"; HTTP clients go by the number.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send() may take only part of the bytes, so it is repeated with the rest. Empty input succeeds
// without a call.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // could end the whole test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits in short steps so that stop() is noticed; false once the relay stops.
bool pause(const State& state, std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (state.stopping.load()) return false;
    // A delay under 20 ms is slept in one step of its own length; a longer one may run over by up
    // to about one step.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(20ms, duration));
  }
  return !state.stopping.load();
}

// Holds the connection open without answering until the client gives up or the relay stops.
void hang(const State& state, int fd) {
  while (!state.stopping.load()) {
    // POLLRDHUP reports a client that has closed its sending side, which poll() would otherwise
    // show only as readable.
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    // The 50 ms limit brings the loop back to the stopping flag even when the client stays silent.
    if (::poll(&watch, 1, 50) < 0) return;
    if ((watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
    // The peeked byte stays in the socket, so poll() would return at once next time round; the
    // sleep keeps the loop from spinning.
    if ((watch.revents & POLLIN) != 0) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) return;
      // More bytes of a pipelined request: not read, the relay is hung.
      std::this_thread::sleep_for(50ms);
    }
  }
}

// hosts/<h>/commands/<x>/authorize, each part non-empty.
bool is_authorize_path(std::string_view rest) {
  std::vector<std::string_view> parts;
  // Unlike segments(), this split keeps an empty last part, so a trailing slash makes six parts
  // and the path is refused.
  for (std::size_t at = 0;;) {
    const auto slash = rest.find('/', at);
    parts.push_back(rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 5 || parts[0] != "hosts" || parts[2] != "commands" || parts[4] != "authorize") return false;
  return !parts[1].empty() && !parts[3].empty();
}

// Knows the device, session and challenge paths. It answers other both for a foreign path and for
// a wrong method, and route_of then tries the next table.
RelayRoute device_route(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/remote/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return RelayRoute::other;
  const std::string_view rest = path.substr(kPrefix.size());
  if (rest == "challenges") return method == "POST" ? RelayRoute::challenges : RelayRoute::other;
  if (rest == "session") return method == "POST" ? RelayRoute::session : RelayRoute::other;
  if (rest == "devices") {
    if (method == "POST") return RelayRoute::register_device;
    if (method == "GET") return RelayRoute::list_devices;
    return RelayRoute::other;
  }
  // Decided here because controller_route takes no commands path of five parts.
  if (is_authorize_path(rest)) return method == "POST" ? RelayRoute::authorize : RelayRoute::other;
  constexpr std::string_view kDevices = "devices/";
  if (rest.substr(0, kDevices.size()) != kDevices) return RelayRoute::other;
  const std::string_view tail = rest.substr(kDevices.size());
  const auto slash = tail.find('/');
  if (slash == std::string_view::npos) {
    if (tail.empty()) return RelayRoute::other;
    if (method == "PATCH") return RelayRoute::patch_device;
    if (method == "DELETE") return RelayRoute::delete_device;
    return RelayRoute::other;
  }
  // The remainder must be exactly "/features" after a non-empty id. Longer paths such as
  // devices/d1/controllers/c1 fall through to controller_route.
  if (slash > 0 && tail.substr(slash) == "/features" && method == "PATCH") return RelayRoute::patch_features;
  return RelayRoute::other;
}

// The first table that knows the path wins: device routes, then transfers, then controller routes.
RelayRoute route_of(std::string_view method, std::string_view path) {
  const RelayRoute route = device_route(method, path);
  if (route != RelayRoute::other) return route;
  const RelayRoute transfer = transfer_route(method, path);
  return transfer != RelayRoute::other ? transfer : controller_route(method, path);
}

// The device id of a /remote/devices/<id>[/features] path.
std::string path_device(std::string_view path) {
  // Valid only for the routes that device_route recognised by this prefix, as the start is cut off
  // without a check.
  std::string_view tail = path.substr(std::string_view("/remote/devices/").size());
  return std::string(tail.substr(0, tail.find('/')));
}

// These two come before a device has a key on record. Registration carries its signature in the
// body instead. Unknown routes count as signed, so they are checked like the rest.
bool is_signed_route(RelayRoute route) {
  return route != RelayRoute::challenges && route != RelayRoute::register_device;
}

// Names are compared without regard to case, as HTTP header names require.
std::size_t header_count(const RelayRequest& request, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [key, value] : request.headers) n += ascii::equals_ignoring_case(key, name) ? 1 : 0;
  return n;
}

// Authorization, Content-Type and the four X-Remote headers, once each, in that order.
std::optional<Refusal> check_header_order(const RelayRequest& request) {
  static constexpr std::string_view kOrder[] = {"Authorization",  "Content-Type",   "X-Remote-Device",
                                                "X-Remote-Time",  "X-Remote-Nonce", "X-Remote-Signature"};
  std::size_t next = 0;
  for (const auto& [key, value] : request.headers) {
    for (std::size_t i = 0; i < std::size(kOrder); ++i) {
      if (!ascii::equals_ignoring_case(key, kOrder[i])) continue;
      // `next` is one past the last known header seen. X-Remote-Time has index 3 and sets it to 4,
      // so an X-Remote-Device after it, index 2, is refused. Headers outside the list are skipped,
      // and a missing one is not reported here.
      if (i < next) return Refusal{400, "remote_request_invalid", "header " + key + " out of order"};
      next = i + 1;
    }
  }
  for (const auto name : kOrder) {
    if (header_count(request, name) > 1) {
      return Refusal{400, "remote_request_invalid", "header " + std::string(name) + " sent twice"};
    }
  }
  return std::nullopt;
}

// Runs for signed and unsigned routes alike. The bearer comes first, so a wrong token gets 401
// whatever else is wrong with the request.
std::optional<Refusal> check_common(const State& state, const RelayRequest& request) {
  // A missing header is an empty optional, which compares unequal to the expected text and is
  // refused in the same way.
  if (request.header("Authorization") != "Bearer " + state.options.token) {
    return Refusal{401, "remote_device_unavailable", "bearer token missing or wrong"};
  }
  const auto type = request.header("Content-Type");
  const bool bytes_allowed = request.route == RelayRoute::other || request.route == RelayRoute::attachment_content ||
                             request.route == RelayRoute::resource_upload;
  // The type is required on requests without a body too, and it is compared whole, so
  // "application/json; charset=utf-8" does not pass.
  if (!type || (*type != "application/json" && !(bytes_allowed && *type == "application/octet-stream"))) {
    return Refusal{400, "remote_request_invalid", "Content-Type is not application/json"};
  }
  if (auto order = check_header_order(request)) return order;
  const bool bodiless = request.method == "GET" || request.method == "DELETE";
  if (bodiless && !request.body.empty()) {
    return Refusal{400, "remote_request_invalid", request.method + " with a body"};
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  // Eighteen digits stay below 10^18 and fit in 64 bits, so the std::stoll that follows cannot
  // overflow.
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The signature headers of a signed request, against the relay's clock and nonce memory. A
// nonce is remembered only once the signature verified, so a forged request burns none.
std::optional<Refusal> check_signature_locked(State& state, const RelayRequest& request) {
  // The headers are tested for presence together before any is used, and the dereferences further
  // down depend on that.
  const auto device = request.header("X-Remote-Device");
  const auto time = request.header("X-Remote-Time");
  const auto nonce = request.header("X-Remote-Nonce");
  const auto signature = request.header("X-Remote-Signature");
  if (!device || !time || !nonce || !signature) {
    return Refusal{400, "remote_signature_invalid", "a signature header is missing"};
  }
  const auto known = state.devices.find(*device);
  if (known == state.devices.end()) {
    return Refusal{401, "remote_device_unavailable", "device " + *device + " is not registered"};
  }
  // The clock is read once, so the time window and the nonce's entry are judged by the same
  // instant.
  const std::int64_t now = state.now_locked();
  if (!all_digits(*time)) return Refusal{400, "remote_signature_invalid", "X-Remote-Time is not decimal seconds"};
  const std::int64_t sent = std::stoll(*time);
  if (sent < now - kTimeWindow || sent > now + kTimeWindow) {
    return Refusal{400, "remote_signature_invalid",
                   "X-Remote-Time " + *time + " is outside the window around " + std::to_string(now)};
  }
  if (!is_lower_v4_uuid(*nonce))
    return Refusal{400, "remote_signature_invalid", "X-Remote-Nonce is no lower-case v4 UUID"};
  if (signature->size() != 88) return Refusal{400, "remote_signature_invalid", "signature is not 88 characters"};
  // seen_of split the target at '?', while the device signed it in one piece, so the two halves
  // are joined again.
  const std::string target = request.path + (request.query.empty() ? "" : "?" + request.query);
  const std::string text = relay_signed_text(*device, *time, *nonce, request.method, target, request.body);
  // The key is the one stored at registration; nothing in the request can choose another.
  if (!relay_verify(known->second.public_key, text, *signature)) {
    return Refusal{400, "remote_signature_invalid", "signature does not verify"};
  }
  // Nonces are remembered per device, so two devices may use the same one without a clash.
  auto& seen = state.nonces[*device];
  // An entry must outlive every moment at which its request could still pass the time check. With
  // a window of 10, a request stamped 100 is accepted from 90 to 110, so a nonce first seen at 90
  // has to be there still at 110. That is twice the window.
  std::erase_if(seen, [&](const auto& entry) { return entry.second < now - 2 * kTimeWindow; });
  if (seen.contains(*nonce)) return Refusal{401, "remote_signature_replayed", "nonce " + *nonce + " used before"};
  seen[*nonce] = now;
  return std::nullopt;
}

std::optional<Refusal> check_unsigned(const RelayRequest& request) {
  for (const auto& [key, value] : request.headers) {
    // The length is tested first, and the prefix is compared in any case, so a single stray
    // signature header is enough to refuse.
    if (key.size() >= 9 && ascii::equals_ignoring_case(key.substr(0, 9), "X-Remote-")) {
      return Refusal{400, "remote_request_invalid", "unsigned route carries " + key};
    }
  }
  return std::nullopt;
}

// Malformed JSON and JSON that is no object both give an empty result, and callers answer the two
// alike.
std::optional<json::Object> body_object(const RelayRequest& request) {
  auto parsed = json::parse(request.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed->as_object();
}

// Whether `object` holds exactly `names`, in that order, each a string.
bool string_members_in_order(const json::Object& object, std::initializer_list<std::string_view> names) {
  // Equal sizes are settled first, which keeps the iterator from running past the end of a shorter
  // object.
  if (object.size() != names.size()) return false;
  auto at = object.begin();
  for (const auto name : names) {
    if (at->key() != name || !at->value().is_string()) return false;
    ++at;
  }
  return true;
}

// The body has to be the empty object. The challenge is stamped with the relay's own clock, which
// register_device later measures its age by.
Answer issue_challenge(State& state, const RelayRequest& request) {
  const auto body = body_object(request);
  if (!body || !body->empty()) return code_answer(400, "remote_request_invalid");
  const std::string id = random_uuid();
  Challenge challenge{random_hex(16), state.now_locked(), false};
  json::Object answer;
  answer["id"] = id;
  // The nonce is copied into the answer before the next line moves the challenge into the map.
  answer["nonce"] = challenge.nonce;
  state.challenges[id] = std::move(challenge);
  return Answer{200, json::to_string(answer)};
}

// Ties a new key to a challenge the relay issued. `refusal` receives the reason for the log, while
// the client sees only the code.
Answer register_device(State& state, const RelayRequest& request, std::string& refusal) {
  const auto body = body_object(request);
  if (!body || !string_members_in_order(*body, {"id", "challenge_id", "public_key", "signature", "name", "platform"})) {
    refusal = "registration members are not id, challenge_id, public_key, signature, name, platform";
    return code_answer(400, "remote_request_invalid");
  }
  const std::string id(body->at("id").as_string());
  const std::string challenge_id(body->at("challenge_id").as_string());
  const std::string public_key(body->at("public_key").as_string());
  const auto challenge = state.challenges.find(challenge_id);
  if (challenge == state.challenges.end() || challenge->second.used) {
    refusal = "challenge unknown or used";
    return code_answer(400, "remote_signature_invalid");
  }
  // Marked before the age and the signature are checked, so a failed attempt uses the challenge up
  // as well and the client has to fetch a new one.
  challenge->second.used = true;
  if (state.now_locked() - challenge->second.issued > kChallengeLife) {
    refusal = "challenge older than 300 s";
    return code_answer(400, "remote_signature_invalid");
  }
  // The nonce is taken from the relay's record, not from the body. For challenge c1 with nonce n1
  // and device d1 the text is "register:c1:n1:d1:" followed by the public key.
  const std::string text = "register:" + challenge_id + ":" + challenge->second.nonce + ":" + id + ":" + public_key;
  // Verifying with the posted key itself shows that the sender holds the matching private key.
  if (!relay_verify(public_key, text, body->at("signature").as_string())) {
    refusal = "registration signature does not verify with the posted key";
    return code_answer(400, "remote_signature_invalid");
  }
  // An id registered before keeps its entry: name, platform and key are replaced, while its
  // revision and recorded patches stay.
  auto& device = state.devices[id];
  device.id = id;
  device.name = std::string(body->at("name").as_string());
  device.platform = std::string(body->at("platform").as_string());
  device.public_key = public_key;
  json::Object answer;
  answer["id"] = id;
  return Answer{200, json::to_string(answer)};
}

Answer list_devices(const State& state) {
  json::Array devices;
  for (const auto& [id, device] : state.devices) {
    json::Object record;
    record["id"] = device.id;
    record["name"] = device.name;
    record["platform"] = device.platform;
    record["host_enabled"] = device.host_enabled;
    record["revision"] = device.revision;
    record["online"] = device.online;
    record["sync_sequence"] = device.sync_sequence;
    devices.push_back(std::move(record));
  }
  json::Object answer;
  answer["devices"] = std::move(devices);
  // The features member is left out altogether, not sent as null, when the test set none.
  if (state.device_features) answer["features"] = *state.device_features;
  return Answer{200, json::to_string(answer)};
}

// Each check returns before the first change, so a refused patch leaves the record and its
// revision untouched.
Answer patch_device(State& state, const RelayRequest& request, std::string& refusal) {
  const auto known = state.devices.find(path_device(request.path));
  if (known == state.devices.end()) return code_answer(404, "remote_device_unavailable");
  const auto body = body_object(request);
  if (!body) return code_answer(400, "remote_request_invalid");
  auto& device = known->second;
  // The expected revision is optional, and a patch without it is applied unconditionally. With the
  // record at 4, a patch expecting 4 succeeds and moves it to 5; a second one expecting 4 gets a
  // 409.
  if (const auto* expected = body->if_contains("expected_revision")) {
    if (!expected->is_int64() || expected->as_int64() != device.revision) {
      refusal = "expected_revision " + json::to_string(*expected) + " but the record is at " +
                std::to_string(device.revision);
      return code_answer(409, "remote_revision_conflict");
    }
  }
  // A value that is no boolean is passed over, but the patch still counts and raises the revision.
  if (const auto* enabled = body->if_contains("host_enabled"); enabled != nullptr && enabled->is_bool()) {
    device.host_enabled = enabled->as_bool();
  }
  // The body is kept as it was sent, so a test can compare the exact text.
  device.patches.push_back(request.body);
  device.revision += 1;
  json::Object answer;
  answer["revision"] = device.revision;
  return Answer{200, json::to_string(answer)};
}

// The body is parsed only to make sure it is an object; the text itself is stored, replacing the
// earlier one. The revision does not move.
Answer patch_features(State& state, const RelayRequest& request) {
  const auto known = state.devices.find(path_device(request.path));
  if (known == state.devices.end()) return code_answer(404, "remote_device_unavailable");
  if (!body_object(request)) return code_answer(400, "remote_request_invalid");
  known->second.features = request.body;
  return Answer{200, "{}"};
}

// Hands out a ticket for one of four roles towards a registered host. The device header can be
// dereferenced because a session is a signed route, and the signature check found the header
// present.
Answer open_session(State& state, const RelayRequest& request, std::string& refusal) {
  const auto body = body_object(request);
  if (!body || !string_members_in_order(*body, {"role", "host_id"})) {
    refusal = "session members are not role, host_id";
    return code_answer(400, "remote_request_invalid");
  }
  const std::string role(body->at("role").as_string());
  if (role != "host" && role != "executor" && role != "controller" && role != "overview") {
    refusal = "session role " + role;
    return code_answer(400, "remote_request_invalid");
  }
  const std::string host(body->at("host_id").as_string());
  if (!state.devices.contains(host)) return code_answer(404, "remote_device_unavailable");
  // The overview is the account's, asked for by the device itself.
  if (role == "overview" && host != *request.header("X-Remote-Device")) {
    refusal = "overview session for another device";
    return code_answer(400, "remote_request_invalid");
  }
  const std::string ticket = random_hex(24);
  // The ticket belongs to the device that signed the request, which need not be the host it names.
  // It starts unused and carries its time of issue.
  state.tickets[ticket] = Ticket{*request.header("X-Remote-Device"), role, state.now_locked(), false};
  json::Object answer;
  answer["ticket"] = ticket;
  return Answer{200, json::to_string(answer)};
}

Answer delete_device(State& state, const RelayRequest& request) {
  const auto known = state.devices.find(path_device(request.path));
  if (known == state.devices.end()) return code_answer(404, "remote_device_unavailable");
  // Only the device record goes. Signed requests from that device then get a 401, as
  // check_signature_locked no longer finds its key.
  state.devices.erase(known);
  return Answer{204, ""};
}

// Only the host itself may ask for a command addressed to it; the body is the empty object.
Answer authorize_command(const RelayRequest& request, std::string& refusal) {
  // device_route has already matched the whole shape of this path, so the prefix is there and the
  // host part ends at the next slash.
  const std::string_view rest = std::string_view(request.path).substr(std::string_view("/remote/hosts/").size());
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (host != *request.header("X-Remote-Device")) {
    refusal = "authorize for another host";
    return code_answer(403, "remote_command_forbidden");
  }
  const auto body = body_object(request);
  if (!body || !body->empty()) {
    refusal = "authorize body is not {}";
    return code_answer(400, "remote_request_invalid");
  }
  return Answer{200, R"({"authorized":true})"};
}

// Runs under the lock taken in decide, after the checks have passed and no script was waiting for
// the route.
Answer route_answer(State& state, const RelayRequest& request, std::string& refusal) {
  switch (request.route) {
    case RelayRoute::challenges: return issue_challenge(state, request);
    case RelayRoute::register_device: return register_device(state, request, refusal);
    case RelayRoute::list_devices: return list_devices(state);
    case RelayRoute::patch_device: return patch_device(state, request, refusal);
    case RelayRoute::patch_features: return patch_features(state, request);
    case RelayRoute::session: return open_session(state, request, refusal);
    case RelayRoute::authorize: return authorize_command(request, refusal);
    case RelayRoute::delete_device: return delete_device(state, request);
    default: break;
  }
  // Transfer routes are not in the switch, so the path is put to transfer_route again to choose
  // between the two remaining tables.
  const RouteAnswer answer = transfer_route(request.method, request.path) != RelayRoute::other
                                 ? transfer_answer_locked(state, request)
                                 : controller_answer_locked(state, request);
  return Answer{answer.status, answer.body, answer.content_type};
}

std::optional<RelayReply> take_script_locked(State& state, RelayRoute route) {
  // Indexing creates an empty queue for a route that was not scripted, so no separate lookup is
  // needed.
  auto& queue = state.scripts[route];
  if (queue.empty()) return std::nullopt;
  // Copied before the entry may be popped below, which would leave a reference dangling.
  RelayReply reply = queue.front().reply;
  // A reply with a count of 2 serves two requests and then makes way for the next. One marked
  // kAlways stays at the front, so replies queued behind it are not reached.
  if (queue.front().left != kAlways && --queue.front().left <= 0) queue.pop_front();
  return reply;
}

// `extra` must end each of its header lines with CRLF, because only the blank line that closes the
// head is added here.
std::string head(int status, std::string_view extra) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n" + std::string(extra) + "\r\n";
}

bool write_answer(int fd, const Answer& answer) {
  // A 204 has no body in HTTP, so neither a length nor a type is announced and answer.body is
  // ignored.
  if (answer.status == 204) return write_all(fd, head(204, ""));
  return write_all(fd, head(answer.status, "Content-Type: " + answer.content_type + "\r\nContent-Length: " +
                                               std::to_string(answer.body.size()) + "\r\n")) &&
         write_all(fd, answer.body);
}

// A JSON string of exactly `size` bytes, sent in pieces.
bool write_sized(int fd, std::size_t size, bool chunked, std::size_t stop_after) {
  constexpr std::size_t kPiece = 1 << 16;
  const std::string filler(kPiece, 'a');
  std::size_t sent = 0;
  while (sent < size && sent < stop_after) {
    // Each piece is the smallest of 64 KiB, what is left of the body and what is left before the
    // cut. A body of 70000 goes out as 65536 and 4464 bytes.
    std::size_t n = std::min({kPiece, size - sent, stop_after - sent});
    std::string piece = filler.substr(0, n);
    // The quotes replace filler characters and are not added to them, so the total stays exactly
    // `size`.
    if (sent == 0) piece.front() = '"';
    if (sent + n == size) piece.back() = '"';
    if (chunked) {
      char length[32];
      // A chunk starts with its length in hexadecimal: a full piece of 65536 bytes is announced as
      // 10000. These framing bytes are not counted in `sent`.
      std::snprintf(length, sizeof length, "%zx\r\n", n);
      piece = std::string(length) + piece + "\r\n";
    }
    if (!write_all(fd, piece)) return false;
    sent += n;
  }
  // The closing zero chunk is sent only after the whole body, so a chunked body cut short remains
  // unfinished for the client.
  return !chunked || sent < size || write_all(fd, "0\r\n\r\n");
}

// Writes a scripted reply; false when the connection must end afterwards.
bool write_scripted(const State& state, int fd, const RelayReply& reply, tcp::socket& socket) {
  using Shape = RelayReply::Shape;
  // A delay broken off by the relay stopping ends the connection without an answer.
  if (reply.delay.count() > 0 && !pause(state, reply.delay)) return false;
  switch (reply.shape) {
    case Shape::body: return write_answer(fd, Answer{reply.status, reply.body, reply.content_type});
    case Shape::redirect:
      return write_all(fd, head(reply.status, "Location: " + reply.body + "\r\nContent-Length: 0\r\n"));
    case Shape::oversize_length:
      return write_all(fd, head(reply.status, "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(reply.size) + "\r\n")) &&
             write_sized(fd, reply.size, false, reply.size);
    case Shape::oversize_chunked:
      return write_all(fd, head(reply.status, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n")) &&
             write_sized(fd, reply.size, true, reply.size);
    // The client got no answer, so the connection cannot serve another request and has to end.
    case Shape::hang: hang(state, fd); return false;
    case Shape::reset_mid_body: {
      write_all(fd, head(reply.status, "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(reply.size) + "\r\n"));
      // Half of the promised length is sent: with a size of 1000 the client waits for 1000 bytes
      // and receives 500.
      write_sized(fd, reply.size, false, reply.size / 2);
      boost::system::error_code ignored;
      // A linger time of zero makes the close send a reset instead of an orderly end. It takes
      // effect when serve_http returns and the socket is destroyed.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      return false;
    }
  }
  return false;
}

// Copies the message into the form the checks and the log use. The headers go over in the order
// Beast lists them, and check_header_order works on that order.
RelayRequest seen_of(const beast_http::request<beast_http::string_body>& message) {
  RelayRequest request;
  request.method = std::string(message.method_string());
  const std::string target(message.target());
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = message.body();
  request.route = route_of(request.method, request.path);
  // Says only that a signature header is there, not that it verified.
  request.is_signed = request.header("X-Remote-Signature").has_value();
  return request;
}

// Exactly one of the two is set by decide, and serve_http relies on this when it dereferences the
// answer.
struct Decision {
  std::optional<Answer> answer;      // the relay's own answer or a refusal
  std::optional<RelayReply> script;  // or a scripted one
};

// Checks, script, answer and log entry happen under one lock, so two connections cannot both pass
// with the same nonce. Writing to the socket is left to the caller, since a scripted delay or hang
// would otherwise block every other connection.
Decision decide(State& state, RelayRequest& request) {
  std::lock_guard guard(state.lock);
  std::optional<Refusal> refused = check_common(state, request);
  if (!refused)
    refused = is_signed_route(request.route) ? check_signature_locked(state, request) : check_unsigned(request);
  Decision decision;
  if (refused) {
    request.refusal = refused->reason;
    decision.answer = code_answer(refused->status, refused->code);
  } else if (auto script = take_script_locked(state, request.route)) {
    // Scripts are consulted only after the checks passed, so a refused request does not use one
    // up.
    decision.script = std::move(script);
  } else {
    decision.answer = route_answer(state, request, request.refusal);
  }
  if (decision.answer) request.status = decision.answer->status;
  // For a hang or a reset the client gets no complete answer, so the request's status is left as
  // it was.
  if (decision.script && decision.script->shape != RelayReply::Shape::hang &&
      decision.script->shape != RelayReply::Shape::reset_mid_body) {
    request.status = decision.script->status;
  }
  // Covers refusals from the checks and those the routes reported. A route that fails without
  // giving a reason, such as a plain 404, is not listed.
  if (!request.refusal.empty()) {
    state.refuse_locked(std::string(request.method) + " " + request.path + ": " + request.refusal);
  }
  RelayLogEntry entry;
  // Logged before the answer is written, so a test that has received the answer finds its entry
  // already there.
  entry.request = request;
  state.append_locked(std::move(entry));
  return decision;
}

}  // namespace http_detail

// Serves one connection with blocking calls until the client leaves, an answer ends it or the
// relay stops. It takes over the descriptor, which is closed by the time it returns.
void serve_http(const std::shared_ptr<State>& state, int fd) {
  using namespace http_detail;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code failed;
  socket.assign(tcp::v4(), fd, failed);
  if (failed) {
    ::close(fd);
    state->forget(fd);
    return;
  }
  // Head and body go out in separate sends; without this option the second could be held back
  // until the first is acknowledged. A failure is ignored, as it costs only speed.
  socket.set_option(tcp::no_delay(true), failed);
  // Leaves the list of connections before the socket closes the descriptor, whose number may then
  // be reused by another connection.
  struct Forget {
    State& state;
    int fd;
    // Declared after the socket, so it is destroyed first on every return below.
    ~Forget() { state.forget(fd); }
  } forget{*state, fd};
  // Kept across requests because one read may take in the start of the next request too, and a new
  // buffer would lose it.
  boost::beast::flat_buffer buffer;
  while (!state->stopping.load()) {
    // A parser handles a single message, so each request gets its own, with the body limit set
    // before reading starts.
    beast_http::request_parser<beast_http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast_http::read(socket, buffer, parser, failed);
    // The rest of the body is still unread and would be taken for the next request, so the
    // connection ends after the 413. Such a request does not reach decide and is not logged.
    if (failed == beast_http::error::body_limit) {
      write_answer(fd, code_answer(413, "remote_request_too_large"));
      return;
    }
    // A client closing the connection between requests also arrives here, as an end-of-stream
    // error.
    if (failed) return;
    const auto message = parser.release();
    RelayRequest request = seen_of(message);
    const Decision decision = decide(*state, request);
    const bool written = decision.script ? write_scripted(*state, fd, *decision.script, socket)
                                         : write_answer(fd, *decision.answer);
    // The connection is reused only if the whole answer went out and the client's request allows
    // it.
    if (!written || !message.keep_alive()) return;
  }
}

}  // namespace kovra::testing::relay_detail

#pragma once
// A loopback stand-in for the account's relay service: the HTTP routes under /remote, the host
// WebSocket over ws and wss, and every check the real service makes of a device's requests.
//
// It verifies with OpenSSL directly (never with the runtime's signing code), so a fault in the
// product's signer cannot hide behind a relay that shares it. It binds ephemeral ports on
// 127.0.0.1: one HTTP listener, one plain ws listener and one wss listener per kind of leaf
// certificate (a good one, and the faulty ones the TLS cases need), all signed per run by a
// throw-away CA that the relay writes to a file for the runtime's SSL_CERT_FILE.
//
// Each route answers as the relay would, unless a test has scripted it; each socket can be told to
// drop, close, stall, send garbage or an oversize message. Requests and frames are logged in one
// order. The relay's clock is its own (the system clock plus an offset a test moves), so the time
// window, challenge freshness and ticket lifetime can be exercised without waiting.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::testing {

using namespace std::chrono_literals;

namespace relay_detail {
struct State;
}

// The routes of the relay, named by method and path pattern ("{id}" stands for a device id).
enum class RelayRoute {
  challenges,      // POST /remote/challenges
  register_device, // POST /remote/devices
  list_devices,    // GET /remote/devices
  patch_device,    // PATCH /remote/devices/{id}
  patch_features,  // PATCH /remote/devices/{id}/features
  session,         // POST /remote/session
  authorize,       // POST /remote/hosts/{id}/commands/{x}/authorize (the host asks for a command it admitted)
  delete_device,   // DELETE /remote/devices/{id}
  // What a controller asks about the account's other hosts ("{h}" a host, "{c}" a conversation,
  // "{r}" a resource, "{a}" an attachment, "{x}" a command or a controller):
  overview,            // GET /remote/overview
  capabilities,        // GET /remote/hosts/{h}/capabilities
  conversations,       // GET /remote/hosts/{h}/conversations
  conversation,        // GET /remote/hosts/{h}/conversations/{c}
  command,             // POST /remote/hosts/{h}/commands
  receipt,             // GET /remote/hosts/{h}/commands/{x}
  attachment,          // POST /remote/attachments
  attachment_content,  // PUT /remote/attachments/{a}/content
  resource_prepare,    // POST /remote/hosts/{h}/conversations/{c}/resources/{r}/prepare
  resource_status,     // GET /remote/hosts/{h}/conversations/{c}/resources/{r}
  resource_preview,    // GET .../resources/{r}/preview
  resource_content,    // GET .../resources/{r}/content
  unlink_controller,   // DELETE /remote/devices/{id}/controllers/{x}
  restore_controller,  // PUT /remote/devices/{id}/controllers/{x}
  // What a host fetches and uploads:
  attachment_record,    // GET /remote/attachments/{a}
  attachment_download,  // GET /remote/attachments/{a}/content
  attachment_imported,  // POST /remote/attachments/{a}/imported
  pending_resources,    // GET /remote/resources/pending
  resource_upload,      // PUT /remote/hosts/{h}/conversations/{c}/resources/{r}/content
  other,               // anything else (answered 404 unless scripted)
};

// "POST /challenges" and so on; "other" for RelayRoute::other.
std::string_view route_name(RelayRoute route);

// One scripted answer. The request's checks run first: a request that fails one is refused as the
// relay would, and the script is not used up.
struct RelayReply {
  enum class Shape {
    body,             // `status` with `body` as `content_type`, Content-Length set
    redirect,         // 302 to `body` (a Location), no content
    oversize_length,  // `size` bytes announced by Content-Length
    oversize_chunked, // `size` bytes in chunked transfer coding, no Content-Length
    hang,             // reads the request and never answers (the connection stays open)
    reset_mid_body,   // announces `size` bytes, sends half, then resets the connection
  };
  Shape shape = Shape::body;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::size_t size = 0;
  std::chrono::milliseconds delay{0};

  static RelayReply json(int status, std::string body);
  // `status` with {"detail":{"code":<code>}}.
  static RelayReply code(int status, std::string_view code);
  static RelayReply html_500();
  static RelayReply redirect(std::string location = "http://127.0.0.1:1/elsewhere");
  // A JSON string body of exactly `bytes` bytes, with a Content-Length or chunked.
  static RelayReply sized(std::size_t bytes, bool chunked);
  // 16 MiB + 1 bytes: one more than the client may take.
  static RelayReply oversize(bool chunked);
  static RelayReply hang();
  static RelayReply reset_mid_body();
};

// How many requests a script answers; kAlways keeps it until cleared.
inline constexpr int kAlways = -1;

// One request as the relay received it.
struct RelayRequest {
  std::string method;
  std::string path;   // as sent, "/remote/..." (without the query)
  std::string query;  // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  RelayRoute route = RelayRoute::other;
  bool is_signed = false;  // carried the X-Remote signature headers
  int status = 0;          // what the relay answered (0 for a hang or reset)
  std::string refusal;     // why a check refused it; empty when it passed

  // The first header of that name (case-insensitive), none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// One WebSocket message, or the socket's opening or end.
struct RelayFrame {
  enum class Kind { opened, from_runtime, to_runtime, closed };
  Kind kind = Kind::opened;
  std::uint64_t socket = 0;
  std::string text;
};

// Requests and frames in the one order the relay saw them.
struct RelayLogEntry {
  std::uint64_t index = 0;
  // When the relay logged it: a request once read whole, a frame it sends before it is written, so
  // the time between two entries bounds what the runtime did between them from below.
  std::chrono::steady_clock::time_point at;
  std::optional<RelayRequest> request;
  std::optional<RelayFrame> frame;
};

// A device as the relay keeps it.
struct RelayDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::string public_key;
  bool host_enabled = false;
  std::int64_t revision = 0;
  bool online = false;
  std::int64_t sync_sequence = 0;
  // The bodies of the PATCH /devices/{id} requests it accepted, in order (compact JSON).
  std::vector<std::string> patches;
  // The body of the last PATCH /devices/{id}/features it accepted.
  std::string features;
  // Every outbox sequence received in sync frames, in arrival order (repeats kept).
  std::vector<std::int64_t> synced_sequences;
};

// Which certificate a wss listener presents.
enum class RelayLeaf {
  good,           // localhost and 127.0.0.1, from the test CA
  other_ca,       // the right names, signed by a CA the runtime does not trust
  name_mismatch,  // from the test CA, for another host name only
  expired,        // from the test CA, valid until yesterday
};

// A resource of a conversation on another host, as the relay stages it for a controller.
struct RelayResource {
  std::string host_id;
  std::string conversation_id;
  std::string id;
  json::Value record;             // the ConversationResource the status reply carries
  std::string status = "ready";   // "ready", "failed" or anything else (not ready)
  std::string content;            // the bytes GET .../content answers
  std::optional<json::Value> preview;  // the reply of GET .../preview; none: 404
};

// An attachment a controller staged: its record as posted, then its bytes.
struct RelayAttachment {
  std::string id;
  json::Value record;
  std::optional<std::string> content;  // none until the PUT of its content
};

// A controller's watch socket: which role its ticket named and the hello it sent.
struct RelayWatch {
  std::uint64_t socket = 0;
  std::string role;    // "overview" (on /overview/ws) or "controller" (on /ws)
  std::string target;  // the upgrade's target
  std::string hello;   // exactly as received
};

struct RelayOptions {
  // The bearer token the relay expects (the link's token is 64 characters).
  std::string token = std::string(64, 't');
  // Sends a ready frame as soon as a socket's hello is accepted.
  bool auto_ready = true;
  // Answers each sync frame with synced {after: its greatest sequence}.
  bool auto_synced = true;
};

class TestRelay {
 public:
  explicit TestRelay(RelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Whether every listener came up and the certificates were made.
  bool ready() const;
  std::uint16_t http_port() const;
  std::uint16_t ws_port() const;
  std::uint16_t wss_port(RelayLeaf leaf = RelayLeaf::good) const;
  // "http://127.0.0.1:P/", "ws://127.0.0.1:Q/ws", "wss://localhost:R/ws".
  std::string endpoint() const;
  std::string ws_url() const;
  std::string wss_url(RelayLeaf leaf = RelayLeaf::good) const;
  const std::string& token() const;
  // The test CA's certificate (PEM), and the environment entry pointing OpenSSL at it.
  const std::filesystem::path& ca_file() const;
  std::string ssl_cert_file_env() const;

  // --- Scripting the HTTP routes ---
  // Queues `reply` for the next `times` requests of `route` (kAlways: until cleared); scripts of
  // one route are used in the order queued.
  void script(RelayRoute route, RelayReply reply, int times = 1);
  void clear_scripts();

  // --- The clock ---
  // The relay's own time in whole seconds since the epoch.
  std::int64_t now() const;
  // Moves the relay's clock by `by` (may be negative) against the system clock.
  void shift_clock(std::chrono::seconds by);
  // Stops the relay's clock at the second it shows now, for checks at a window's exact edges;
  // `shift_clock` still moves it.
  void hold_clock();

  // --- Devices ---
  std::vector<RelayDevice> devices() const;
  std::optional<RelayDevice> device(std::string_view id) const;
  // Adds or replaces a device record (a device known without registering, a revision to start from).
  void put_device(RelayDevice device);
  // Changes a kept device in place; false when the relay does not know it.
  bool update_device(std::string_view id, const std::function<void(RelayDevice&)>& change);
  void forget_device(std::string_view id);

  // --- Sockets ---
  // The sockets whose hello was accepted, oldest first.
  std::vector<std::uint64_t> sockets() const;
  // The newest socket whose hello was accepted and which is still open, none when none is.
  std::optional<std::uint64_t> open_socket() const;
  // Waits until a socket beyond the `known` first ones has sent an accepted hello.
  std::optional<std::uint64_t> wait_socket(std::size_t known = 0, std::chrono::milliseconds timeout = 30s) const;
  // Waits until the socket has ended (either side).
  bool wait_closed(std::uint64_t socket, std::chrono::milliseconds timeout = 30s) const;
  // Sends one text message; false when the socket is gone.
  bool send_text(std::uint64_t socket, std::string text);
  bool send(std::uint64_t socket, const json::Value& frame);
  bool send_ready(std::uint64_t socket, json::Value version = 1, json::Array features = {},
                  std::int64_t generation = 1);
  bool send_synced(std::uint64_t socket, std::int64_t after);
  bool send_controllers_joined(std::uint64_t socket, json::Array items);
  // A `commands` frame of `items` ({command, expires_at, reconcile_only} objects, sent as given).
  bool send_commands(std::uint64_t socket, json::Array items);
  // The ready frame auto_ready sends for the next sockets; none stops sending one.
  void set_ready_frame(std::optional<json::Value> frame);
  void set_auto_synced(bool on);
  // Cuts the TCP connection with no close frame.
  void drop(std::uint64_t socket);
  // Sends a close frame and ends the socket.
  void close(std::uint64_t socket);
  // Stops reading the socket: its pings go unanswered and its frames pile up unread.
  void stall(std::uint64_t socket);
  // Writes bytes that are no WebSocket frame at all onto the connection.
  void send_garbage(std::uint64_t socket);
  // Sends one text message of 16 MiB + 1 bytes.
  void send_oversize(std::uint64_t socket);

  // --- The controller's side ---
  // The answers of the controller's reads: GET /overview (default: an empty page), the
  // capabilities of a host and one conversation's snapshot or page (default: 404 for an unknown
  // host or conversation).
  void put_overview(json::Value overview);
  void put_capabilities(std::string host_id, json::Value capabilities);
  void put_conversations(std::string host_id, json::Value page);
  void put_conversation(std::string host_id, std::string conversation_id, json::Value snapshot);
  void put_receipt(std::string host_id, std::string command_id, json::Value receipt);
  // The member `features` GET /devices carries; none (the default) leaves it out.
  void set_device_features(std::optional<json::Array> features);
  // A resource the prepare, status, preview and content routes serve; replaced by id.
  void put_resource(RelayResource resource);
  // An attachment a host may fetch: GET /attachments/{a} answers its record, .../content its
  // content (404 while it has none); POST .../imported sets the record's status to "imported".
  // Replaced by id.
  void put_attachment(RelayAttachment attachment);
  // The items GET /resources/pending lists ({"conversation_id", "id"} each); an upload of one with
  // PUT .../resources/{r}/content takes it off the list.
  void set_pending_resources(json::Array items);
  json::Array pending_resources() const;
  // The attachments staged so far, in the order posted, and the bodies of posted commands.
  std::vector<RelayAttachment> attachments() const;
  std::vector<json::Value> commands() const;
  // The controllers PUT (restored) and DELETEd (unlinked), as "<device>/<controller>", in order.
  std::vector<std::string> controller_changes() const;
  // The watch sockets whose hello was accepted, oldest first.
  std::vector<RelayWatch> watches() const;
  // Waits until more than `known` watch sockets were accepted; the one after those, or none on
  // time-out.
  std::optional<RelayWatch> wait_watch(std::size_t known = 0, std::chrono::milliseconds timeout = 30s) const;

  // --- The log ---
  std::vector<RelayLogEntry> log() const;
  std::vector<RelayRequest> requests() const;
  // The requests of one route, in order.
  std::vector<RelayRequest> requests(RelayRoute route) const;
  std::size_t count(RelayRoute route) const;
  // Frames of one socket (0: of every socket), in order.
  std::vector<RelayFrame> frames(std::uint64_t socket = 0) const;
  // The texts the runtime sent on a socket, parsed; a text that does not parse is left out.
  std::vector<json::Value> frames_from_runtime(std::uint64_t socket = 0) const;
  // Waits until `done` holds for the log; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<RelayLogEntry>&)>& done,
                std::chrono::milliseconds timeout = 30s) const;
  // Waits until `route` has been requested at least `count` times.
  bool wait_requests(RelayRoute route, std::size_t count, std::chrono::milliseconds timeout = 30s) const;
  void clear_log();
  // Every check that refused a request or a hello, with its reason, in order.
  std::vector<std::string> refusals() const;

  // Stops listening and cuts every connection: later requests find nobody.
  void stop();


 private:
  std::shared_ptr<relay_detail::State> state_;
};

// One log entry as a JSON object: {"index", "request": {method, path, query, headers: [[name,
// value]...], body, route, signed, status, refusal}} or {"index", "frame": {kind, socket, text}}.
json::Object relay_log_json(const RelayLogEntry& entry);
// A route from its route_name ("GET /devices"); none for an unknown name.
// Points OpenSSL at the relay's CA for as long as it lives (the product has no switch of its own
// for a test CA), then puts back what SSL_CERT_FILE was.
class RelayCaFile {
 public:
  explicit RelayCaFile(const TestRelay& relay) {
    if (const char* before = std::getenv("SSL_CERT_FILE")) before_ = before;
    ::setenv("SSL_CERT_FILE", relay.ca_file().c_str(), 1);
  }
  ~RelayCaFile() {
    if (before_) {
      ::setenv("SSL_CERT_FILE", before_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  RelayCaFile(const RelayCaFile&) = delete;
  RelayCaFile& operator=(const RelayCaFile&) = delete;

 private:
  std::optional<std::string> before_;
};

std::optional<RelayRoute> route_named(std::string_view name);

// The signed text a device signs for a request, as the relay rebuilds it to verify:
// device\ntime\nnonce\nMETHOD\n/remote<path>[?query]\n<sha256hex(body)>, no trailing LF.
std::string relay_signed_text(std::string_view device, std::string_view time, std::string_view nonce,
                              std::string_view method, std::string_view path_and_query, std::string_view body);
// Whether `signature` (88 base64 characters) is a valid Ed25519 signature of `text` by the raw
// public key whose padded base64 is `public_key`; checked with OpenSSL alone.
bool relay_verify(std::string_view public_key, std::string_view text, std::string_view signature);

// A fresh Ed25519 device identity made with OpenSSL: its id (a lower-case v4 UUID), the private
// key as padded base64 of PKCS#8 DER (version 1, or version 2 with the public key), and the
// public key as padded base64 of the 32 raw bytes.
struct RelayIdentity {
  std::string id;
  std::string private_key;
  std::string public_key;
  static RelayIdentity generate(bool pkcs8_v2 = false);
  // Signs `text` with the identity's key (88 base64 characters), for tests of the relay's checks.
  std::string sign(std::string_view text) const;
  json::Object to_json() const;
};

}  // namespace kovra::testing

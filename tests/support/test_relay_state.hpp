#pragma once
// What the loopback relay's listeners, connections and sockets share: the scripts, the devices,
// the challenges and tickets it issued, the nonces it has seen, and the ordered log. One mutex
// guards it all; a condition variable wakes the tests that wait on the log.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_relay.hpp"

namespace kovra::testing::relay_detail {

// Seconds a signed request's time may stray from the relay's clock, and how long nonces are kept.
inline constexpr std::int64_t kTimeWindow = 300;
inline constexpr std::int64_t kChallengeLife = 300;
inline constexpr std::int64_t kTicketLife = 60;
// One more than the client may take, and the largest request body the relay reads.
inline constexpr std::size_t kBodyLimit = (std::size_t{16} << 20) + 1;

struct Challenge {
  std::string nonce;
  std::int64_t issued = 0;
  bool used = false;
};

struct Ticket {
  std::string device;
  std::string role;  // "host", "executor", "controller" or "overview"
  std::int64_t issued = 0;
  bool used = false;
};

struct Script {
  RelayReply reply;
  int left = 1;  // kAlways: kept
};

class Socket;

// A TLS identity a wss listener presents (PEM texts).
struct Leaf {
  std::string certificate;
  std::string key;
};

struct Certificates {
  std::string ca;  // the trusted test CA (PEM)
  std::map<RelayLeaf, Leaf> leaves;
};

struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;
};

struct State : std::enable_shared_from_this<State> {
  RelayOptions options;
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;
  mutable std::condition_variable changed;

  std::int64_t clock_offset = 0;
  std::optional<std::int64_t> clock_held;  // the second the clock stands at, while held
  std::map<RelayRoute, std::deque<Script>> scripts;
  std::map<std::string, RelayDevice> devices;
  std::map<std::string, Challenge> challenges;
  std::map<std::string, Ticket> tickets;
  std::map<std::string, std::map<std::string, std::int64_t>> nonces;  // device -> nonce -> time
  std::vector<RelayLogEntry> log;
  std::uint64_t next_index = 0;
  std::vector<std::string> refusals;
  std::optional<json::Value> ready_frame;  // none: the default one
  bool send_ready = true;

  // What the controller's routes serve and what they were sent.
  json::Value overview;
  std::map<std::string, json::Value> capabilities;        // by host
  std::map<std::string, json::Value> conversation_pages;  // by host
  std::map<std::pair<std::string, std::string>, json::Value> snapshots;  // by host and conversation
  std::map<std::pair<std::string, std::string>, json::Value> receipts;   // by host and command
  std::optional<json::Array> device_features;
  std::map<std::string, RelayResource> resources;  // by resource id
  std::vector<RelayAttachment> attachments;
  json::Array pending_resources;  // what GET /resources/pending lists
  std::vector<json::Value> commands;
  std::vector<std::string> controller_changes;
  std::vector<RelayWatch> watches;

  std::uint64_t next_socket = 0;
  std::map<std::uint64_t, std::shared_ptr<Socket>> sockets;  // every socket opened
  std::vector<std::uint64_t> accepted;                       // sockets whose hello passed

  std::vector<int> connections;  // open HTTP and socket descriptors, cut by stop()
  std::vector<std::thread> workers;

  Listener http;
  Listener ws;
  std::map<RelayLeaf, Listener> wss;
  std::filesystem::path folder;
  std::filesystem::path ca_file;
  Certificates certificates;

  std::int64_t now_locked() const;
  void append_locked(RelayLogEntry entry);
  void refuse_locked(std::string reason);
  // Starts a worker thread for a connection (kept until the relay is destroyed).
  void spawn(std::function<void()> work);
  void remember(int fd);
  void forget(int fd);
};

// A relay answer of the HTTP side: status, body and its type.
struct RouteAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The controller's routes of a path under "/remote/", or RelayRoute::other.
RelayRoute controller_route(std::string_view method, std::string_view path);
// The relay's own answer to a checked request of a controller route; under the state's lock.
RouteAnswer controller_answer_locked(State& state, const RelayRequest& request);
// The routes of a host's transfers (attachments fetched, resources uploaded), or RelayRoute::other.
RelayRoute transfer_route(std::string_view method, std::string_view path);
// The relay's own answer to a checked request of a transfer route; under the state's lock.
RouteAnswer transfer_answer_locked(State& state, const RelayRequest& request);
// The default page GET /overview answers.
json::Value empty_overview();

// Listening on 127.0.0.1 at an ephemeral port; fd -1 when that failed.
Listener listen_loopback();
// Accepts connections until the relay stops, handing each descriptor to `serve`.
void accept_loop(const std::shared_ptr<State>& state, Listener& listener, std::function<void(int)> serve);

// One HTTP connection: requests read, checked, logged and answered until either side ends it.
void serve_http(const std::shared_ptr<State>& state, int fd);
// One WebSocket connection (wss when `leaf` is given).
void serve_socket(const std::shared_ptr<State>& state, int fd, std::optional<RelayLeaf> leaf);

// Commands to a live socket, carried out on its own thread.
void socket_send(Socket& socket, std::string text);
void socket_close(Socket& socket);
void socket_drop(Socket& socket);
void socket_stall(Socket& socket);
void socket_garbage(Socket& socket);
bool socket_open(const Socket& socket);

// Certificates made with the OpenSSL library; false when making one failed.
bool make_certificates(Certificates& out);

// Crypto and text helpers, all on OpenSSL alone.
std::string base64_encode(std::string_view bytes);
// Strict padded base64; none when the text is not canonical.
std::optional<std::string> base64_decode(std::string_view text);
std::string sha256_hex(std::string_view bytes);
std::string random_uuid();
std::string random_hex(std::size_t bytes);
bool is_lower_v4_uuid(std::string_view text);

}  // namespace kovra::testing::relay_detail

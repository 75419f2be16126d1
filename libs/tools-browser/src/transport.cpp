// The frame reader (a thread per link, since the link is a plain descriptor) and requests.

#include "kovra/tools_browser/transport.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/wait.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/tools_common/device_error.hpp"

namespace kovra::tools_browser {

// Shared by the reader thread and the transport's requests, and held by shared_ptr so that it
// outlives whichever finishes first. `lock` guards `reply` and `alive`. The reader fills the
// single reply place and a request empties it; `changed` tells the request to look again.
struct Transport::State {
  std::mutex lock;
  std::optional<json::Value> reply;  // the channel's one place
  bool alive = true;
  async::Notify changed;             // a reply arrived or the link ended
  async::detail::Event ended;        // latched when the link ended
  ReadinessCache readiness;
  std::uint64_t generation = 0;
  Fd wake;                           // written to stop the reader
  std::thread reader;

  void end() {
    {
      std::lock_guard guard(lock);
      // Both the reader and the destructor call this; only the first call announces the end.
      if (!alive) return;
      alive = false;
    }
    // Whoever learns that the link ended must already find it disconnected.
    readiness.disconnected(generation);
    // The latched event serves `closed`, even when it is called after the end, while the
    // notification wakes a request that is waiting for its reply. That request then finds `alive`
    // already false.
    ended.set();
    changed.notify();
  }
};

namespace {

bool is_readiness_event(const json::Value& value) {
  const auto* object = value.if_object();
  const auto* name = object != nullptr ? object->if_contains("event") : nullptr;
  return name != nullptr && name->is_string() && name->get_string() == "browser.readiness";
}

bool has_string_id(const json::Value& value) {
  const auto* object = value.if_object();
  const auto* id = object != nullptr ? object->if_contains("id") : nullptr;
  return id != nullptr && id->is_string();
}

// Handles one line; false ends the reader.
bool take_line(Transport::State& state, std::string_view line) {
  if (!unicode::is_valid_utf8(line)) return false;
  auto value = json::parse(line);
  if (!value) return false;
  // Readiness events are unsolicited and go to the cache without using the reply place, so they
  // may arrive between a request and its answer.
  if (is_readiness_event(*value)) {
    state.readiness.event(state.generation, *value);
    return true;
  }
  // Any other line must be a reply with a string id; one without it ends the reader, and with it
  // the link.
  if (!has_string_id(*value)) return false;
  {
    std::lock_guard guard(state.lock);
    if (state.reply) return false;  // the one place is still taken
    state.reply = std::move(*value);
  }
  // Sent after the lock is released, so a woken request does not run straight into a held mutex.
  state.changed.notify();
  return true;
}

// `buffer` may already hold bytes received before the reader started. Complete lines in it are
// handled before the first poll, which might otherwise block while they wait.
void read_frames(std::shared_ptr<Transport::State> state, Fd source, std::string buffer) {
  std::size_t scanned = 0;
  char chunk[8192];
  for (;;) {
    const auto end = buffer.find('\n', scanned);
    if (end != std::string::npos) {
      // The limit includes the newline: a line of exactly kMaxFrameLine bytes with its newline
      // passes, one byte more ends the reader.
      if (end + 1 > kMaxFrameLine) break;
      if (!take_line(*state, std::string_view(buffer).substr(0, end + 1))) break;
      buffer.erase(0, end + 1);
      scanned = 0;
      continue;
    }
    // With no newline in a buffer this long, the finished line would exceed the limit, so reading
    // on is pointless.
    if (buffer.size() >= kMaxFrameLine) break;
    // These bytes are known to hold no newline, so the next search starts after them. Erasing a
    // line resets the mark to 0.
    scanned = buffer.size();
    pollfd fds[2] = {{source.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal is checked before the data, so a peer that keeps sending cannot hold up the
    // destructor's join.
    if ((fds[1].revents & POLLIN) != 0) break;
    // Runs on any other wake-up, including a hang-up without POLLIN; the read then returns 0 or an
    // error and ends the loop.
    const ssize_t got = ::read(source.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  state->end();
}

// Counts UTF-8 characters by their lead byte, so the cut does not split one. For "aé€" and a count
// of 2 it advances 1 and then 2 bytes and returns the 3 bytes of "aé".
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// The reply's result, or the failure it carries.
Result<json::Value> read_reply(const json::Object& reply) {
  const auto* error = reply.if_contains("error");
  // A null "error" counts as success, and a success without "result" gives null.
  if (error == nullptr || error->is_null()) {
    const auto* result = reply.if_contains("result");
    return result != nullptr ? *result : json::Value(nullptr);
  }
  std::string message(text::kOperationFailed);
  const auto* details = error->if_object();
  if (details != nullptr) {
    if (const auto* text = details->if_contains("message"); text != nullptr && text->is_string()) {
      message = first_chars(text->get_string(), kMaxFailureChars);
    }
  }
  const auto* dispatched = details != nullptr ? details->if_contains("dispatched") : nullptr;
  // Only an explicit false yields Rejected, which states that no input was dispatched. If the flag
  // is absent or not a boolean, the outcome is uncertain and the general failure is returned.
  if (dispatched != nullptr && dispatched->is_bool() && !dispatched->get_bool()) {
    return tools_common::device_error::Rejected{std::move(message)}.error();
  }
  return Error::coded("browser_operation", std::move(message));
}

}  // namespace

// The newline is the frame delimiter, the same byte `read_frames` splits on.
std::string frame_line(const json::Value& value) {
  std::string line = json::to_string(value);
  line.push_back('\n');
  return line;
}

std::unique_ptr<Transport> Transport::start(Fd writer, Fd reader, std::string pending, ReadinessCache readiness) {
  std::unique_ptr<Transport> out(new Transport());
  auto state = std::make_shared<State>();
  state->readiness = readiness;
  // The generation is taken before the thread starts, because the reader passes it to the cache
  // with each readiness event and when the link ends.
  state->generation = readiness.connected();
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC));
  out->generation_ = state->generation;
  out->writer_ = std::move(writer);
  out->state_ = state;
  // Started last: the reader uses the generation and the wake descriptor at once and without a
  // lock.
  state->reader = std::thread(read_frames, state, std::move(reader), std::move(pending));
  return out;
}

Transport::~Transport() {
  const std::uint64_t one = 1;
  // Makes the wake descriptor readable, which brings the reader out of its unbounded poll; without
  // it the join could wait for the peer forever.
  [[maybe_unused]] auto written = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->reader.joinable()) state_->reader.join();
  state_->end();
  // The peer reads the end of our direction (the native host ends its relay on it).
  ::shutdown(writer_.get(), SHUT_WR);
}

bool Transport::alive() const {
  std::lock_guard guard(state_->lock);
  return state_->alive;
}

async::Task<Result<json::Value>> Transport::request(std::string method, json::Value params,
                                                    async::CancellationToken abandon, std::string abandoned_text) {
  if (!in_sync_ || !alive()) co_return Error::coded("browser_transport", text::kInterrupted);
  // Cleared before the write and set again only by a reply with the matching id. After a failed
  // write, an abandoned wait or a wrong id, later requests are refused, since a late answer could
  // be taken for theirs. A reply that carries an error still restores it.
  in_sync_ = false;
  const std::string id = uuid::v4();
  json::Object frame;
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = std::move(params);
  // A back end that stops reading fills the pipe; the write then waits with its request.
  auto written = fd::write_all(writer_.get(), frame_line(frame));
  if (!written) co_return std::move(written).error();

  auto state = state_;
  json::Value reply;
  for (;;) {
    {
      std::lock_guard guard(state->lock);
      // The reply is checked before `alive`, so an answer that arrived just before the link ended
      // is still delivered.
      if (state->reply) {
        reply = std::move(*state->reply);
        state->reply.reset();
        break;
      }
      if (!state->alive) co_return Error::coded("browser_transport", text::kClosed);
    }
    // A wake-up only means that something changed, so the loop checks the state again. A false
    // result means the caller abandoned the wait.
    if (!co_await state->changed.wait(abandon)) co_return Error::coded("browser_timeout", std::move(abandoned_text));
  }
  const auto& object = reply.as_object();
  const auto* answered = object.if_contains("id");
  if (answered == nullptr || !answered->is_string() || answered->get_string() != id) {
    co_return Error::coded("browser_transport", text::kIdMismatch);
  }
  in_sync_ = true;
  co_return read_reply(object);
}

// Waits for the end of the link or the deadline, whichever fires first, and returns true only for
// the end of the link.
async::Task<bool> Transport::closed(std::shared_ptr<const async::Clock> clock, async::Instant deadline) const {
  auto state = state_;
  async::detail::SleepSource timer(*clock, deadline);
  async::detail::Wait wait;
  const auto on_end = wait.arm(state->ended);
  wait.arm(timer);
  const auto fired = co_await wait.fired();
  co_return fired == on_end;
}

}  // namespace kovra::tools_browser

// The capture helper's run loop.

#include "kovra/capture_helper/run.hpp"

#include <unistd.h>

#include <thread>

#include "kovra/capture_helper/capture_session.hpp"
#include "kovra/capture_helper/consent.hpp"
#include "kovra/capture_helper/failure.hpp"
#include "kovra/capture_helper/request_channel.hpp"
#include "kovra/capture_helper/requests.hpp"
#include "kovra/capture_wire/protocol.hpp"
#include "kovra/capture_wire/replies.hpp"

namespace kovra::capture_helper {
namespace {

namespace cw = capture_wire;
// Answers capture requests from a pipe: a detached thread reads them into a channel, while the
// main thread takes them out one at a time, pumps its run loop when none is waiting and writes the
// replies. Connect has to succeed first, because it fills the shared capture that other requests
// except quit work on. An error from a handler ends the loop and becomes the outcome of the run.
// The loop also ends normally on quit, on a closed channel, or once the stream has stopped or the
// displays were reconfigured.
constexpr auto kLoopSlice = std::chrono::milliseconds(25);
// The runtime waits 4 s for the reply to an accessibility request, the pipe included; the
// request's calls into other applications share what is left once the reply is written.
constexpr auto kAccessibilityBudget = std::chrono::milliseconds(3000);

// An accessibility request is answered in time however slowly the applications it asks answer:
// its calls share one budget, and a call left no time fails as a timed-out one.
class AccessibilityBudget {
 public:
  explicit AccessibilityBudget(platform::Accessibility& ax) : ax_(ax) { ax_.limit_calls(kAccessibilityBudget); }
  // Lifts the limit on every way out of a handler, so that later calls are not held to a budget
  // already spent.
  ~AccessibilityBudget() { ax_.limit_calls(std::nullopt); }
  // A copy's destructor would lift the limit while the first object still needs it.
  AccessibilityBudget(const AccessibilityBudget&) = delete;
  AccessibilityBudget& operator=(const AccessibilityBudget&) = delete;

 private:
  platform::Accessibility& ax_;
};

// Runs on its own thread and may outlive `run`, so it owns the source and holds its own shares of
// the channel and the flags.
void read_requests(std::unique_ptr<cw::ByteSource> in, std::shared_ptr<RequestChannel> channel,
                   std::shared_ptr<Flags> flags) {
  while (auto request = cw::read_pipe_request(*in)) {
    if (!channel->send(std::move(*request))) break;
  }
  // The flag and the release of the source both come before the sender closes, so both are done by
  // the time the loop is told that the channel closed.
  flags->input_ended.store(true, std::memory_order_relaxed);
  in.reset();
  channel->close_sender();
}

// Whole milliseconds elapsed, rounded down: 1.9 ms gives 1. A start at or after `now` gives 0,
// since a negative count cast to unsigned would become a huge age.
std::uint64_t whole_ms(platform::Instant since, platform::Instant now) {
  if (since >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// What one request leads to: go on, end normally, or end with an error.
enum class Next { go_on, end };

class Loop {
 public:
  Loop(platform::Platform& platform, cw::ByteSink& out, std::shared_ptr<RequestChannel> channel,
       std::shared_ptr<Flags> flags)
      : p_(platform), out_(out), channel_(std::move(channel)), flags_(std::move(flags)) {}

  Result<void> run() {
    while (true) {
      // Checked before the poll, so once the stream has stopped or the displays have changed,
      // requests still queued get no reply.
      if (shared_ && turn_should_end()) return {};
      auto polled = channel_->poll();
      if (std::holds_alternative<ChannelClosed>(polled)) return {};
      if (std::holds_alternative<ChannelEmpty>(polled)) {
        // Pumping only on an empty channel lets queued requests be answered back to back, yet
        // keeps the main thread's events moving while idle.
        p_.run_loop.pump(kLoopSlice);
        continue;
      }
      KOVRA_TRY(Next next, handle(std::get<cw::PipeRequest>(std::move(polled))));
      if (next == Next::end) return {};
    }
  }

  // Drops the session before closing the receiving end, the counterpart of the reader's
  // failed-send exit.
  void close() {
    shared_.reset();
    channel_->close_receiver();
  }

 private:
  // `entries` is never empty and `session` streams `entries[current]`; `connect` sets this up with
  // index 0 and `switch_display` changes session and index together.
  struct SharedCapture {
    std::vector<std::shared_ptr<Scope>> entries;
    std::unique_ptr<CaptureSession> session;
    std::size_t current = 0;
  };

  // Needs `shared_` to be filled. `stopped` is read under the state's mutex, which is released
  // before the flag is looked at.
  bool turn_should_end() {
    {
      std::lock_guard lock(shared_->session->state->mu);
      if (shared_->session->state->stopped) return true;
    }
    return flags_->display_reconfigured.load();
  }

  // A failed write comes back as an error and so ends the loop; a successful one lets it go on.
  Result<Next> reply(const json::Object& header, std::span<const std::uint8_t> raw = {}) {
    KOVRA_TRY_VOID(cw::write_reply(out_, header, raw));
    return Next::go_on;
  }

  static Error no_session() { return plain_failure("No capture session"); }
  static Error invalid_command() { return plain_failure("Invalid capture protocol command"); }

  // Commands are split off first because connect and quit must work without a session, while the
  // other request types need one.
  Result<Next> handle(cw::PipeRequest request) {
    if (auto* c = std::get_if<cw::pipe::Command>(&request)) return handle_command(c->byte);
    if (!shared_) return no_session();
    return std::visit(
        [&](auto& r) -> Result<Next> {
          using R = std::decay_t<decltype(r)>;
          RequestContext ctx{p_, *flags_, *shared_->session};
          if constexpr (std::is_same_v<R, cw::pipe::Frame>) {
            return frame(r.index);
          } else if constexpr (std::is_same_v<R, cw::pipe::Command>) {
            // Commands have already returned above; this branch only keeps the visitor complete
            // for the variant.
            return invalid_command();
          } else {
            // Set before the reply is built, so that the accessibility calls behind it are
            // counted. Frame requests take the branch above and run without this budget.
            AccessibilityBudget budget(p_.ax);
            if constexpr (std::is_same_v<R, cw::pipe::Page>) return reply(page_reply(ctx, r));
            else if constexpr (std::is_same_v<R, cw::pipe::Refresh>) return reply(refresh_reply(ctx, r));
            else if constexpr (std::is_same_v<R, cw::pipe::Read>) return reply(text_reply(ctx, r));
            else if constexpr (std::is_same_v<R, cw::pipe::Operation>) return reply(operation_reply(ctx, r));
            else return reply(input_reply(ctx, r));
          }
        },
        request);
  }

  Result<Next> handle_command(char byte) {
    switch (byte) {
      case cw::command::quit:
        return Next::end;
      case cw::command::connect:
        // A second connect is an error, which ends the loop rather than replacing the running
        // session.
        if (shared_) return invalid_command();
        return connect();
      case cw::command::current_frame:
        if (!shared_) return no_session();
        return frame(std::nullopt);
      case cw::command::snapshot:
      case cw::command::semantic_snapshot:
        if (!shared_) return no_session();
        {
          // The braces keep these objects local to the case; without them the jump to `default`
          // would cross their initialisation and not compile.
          RequestContext ctx{p_, *flags_, *shared_->session};
          AccessibilityBudget budget(p_.ax);
          return reply(evidence_reply(ctx, byte == cw::command::semantic_snapshot));
        }
      default:
        return invalid_command();
    }
  }

  // A setup failure is told to the client in a reply and then ends the loop normally, unlike
  // errors elsewhere, which become the outcome of the run.
  Result<Next> connect() {
    // The lambda gives the early returns of the setup steps a place to land, so that selection, an
    // empty choice and a failed stream share one error reply.
    auto started = [&]() -> Result<SharedCapture> {
      KOVRA_TRY(auto entries, select(p_, *flags_, *channel_));
      if (entries.empty()) return plain_failure("No display was shared");
      KOVRA_TRY(auto session, start_stream(p_, *flags_, entries.front()));
      return SharedCapture{std::move(entries), std::move(session), 0};
    }();
    if (!started) {
      const auto& failure = started.error();
      KOVRA_TRY_VOID(cw::write_reply(
          out_,
          json::Object{{"bytes", 0}, {"error", failure.message}, {"error_code", classify_setup_failure(failure)}}));
      return Next::end;
    }
    shared_.emplace(std::move(started).value());
    return reply(json::Object{{"bytes", 0},
                              {"displays", display_list(shared_->entries)},
                              {"scope", "display"},
                              {"state", "starting"}});
  }

  // The new stream is started before the old session is replaced, so a failure leaves `session`
  // and `current` matching. Replacing the session also discards what it held, such as its tree
  // targets and focused control.
  Result<void> switch_display(std::uint32_t index) {
    if (index >= shared_->entries.size()) return plain_failure("Display is outside the shared scope");
    // Asking for the current display keeps the session, and with it the targets already published.
    if (index == shared_->current) return {};
    auto& entry = shared_->entries[index];
    KOVRA_TRY_VOID(verify_scope(p_.screen, *flags_, *entry));
    KOVRA_TRY(auto session, start_stream(p_, *flags_, entry));
    shared_->session = std::move(session);
    shared_->current = index;
    return {};
  }

  Result<Next> frame(std::optional<std::uint32_t> index) {
    if (index) KOVRA_TRY_VOID(switch_display(*index));
    auto& session = *shared_->session;
    // Checked for every frame, not only after a switch, because the scope can change while the
    // stream runs.
    KOVRA_TRY_VOID(verify_scope(p_.screen, *flags_, *session.scope));
    std::shared_ptr<const Frame> latest;
    std::optional<platform::Instant> confirmed_at;
    bool stopped = false;
    {
      // Only the pointer and two values are copied under the lock; the pixels are written after it
      // is released, without blocking users of the state.
      std::lock_guard lock(session.state->mu);
      latest = session.state->latest;
      confirmed_at = session.state->confirmed_at;
      stopped = session.state->stopped;
    }
    const auto now = p_.clock.now();
    // A frame also counts as stale if it was confirmed before the last pointer input: input at 100
    // ms rejects a confirmation at 90 ms and accepts one at 100 ms.
    const bool stale = !latest || !confirmed_at || evidence_stale(*confirmed_at, now) ||
                       (session.last_pointer_input && *confirmed_at < *session.last_pointer_input);
    if (stale) return reply(json::Object{{"bytes", 0}, {"state", stopped ? "stopped" : "waiting"}});

    // This frame was confirmed no earlier than the input, so the input need not hold back later
    // frames.
    session.last_pointer_input.reset();
    auto exported = std::make_shared<ExportedFrame>();
    exported->frame = latest;
    bool windows_read = false;
    // The window list is read only for a full-content frame with both permissions granted.
    // Otherwise, or if the read fails, the frame still goes out, with `pointer_ready` false.
    if (latest->full_content && p_.access.post_event_access() && p_.access.accessibility_trusted()) {
      if (auto windows = window_server_windows(p_.windows)) {
        exported->windows = std::move(windows).value();
        windows_read = true;
      }
    }
    session.latest_exported = exported;
    // `age_ms` counts from the last confirmation and `pixel_age_ms` from the capture, so they
    // differ when a frame was confirmed after it was captured.
    json::Object header{{"age_ms", whole_ms(*confirmed_at, now)},
                        {"bytes", latest->pixels.size()},
                        {"display_index", shared_->current},
                        {"format", "rgba8"},
                        {"frame", latest->frame_id},
                        {"height", latest->height},
                        {"pixel_age_ms", whole_ms(latest->captured_at, now)},
                        {"pointer_ready", windows_read && !exported->windows.empty()},
                        {"width", latest->width}};
    return reply(header, latest->pixels);
  }

  platform::Platform& p_;
  cw::ByteSink& out_;
  std::shared_ptr<RequestChannel> channel_;
  std::shared_ptr<Flags> flags_;
  // Empty until `connect` succeeds; the handlers that dereference it rely on the checks made
  // before they are called.
  std::optional<SharedCapture> shared_;
};

}  // namespace

// The thread check comes before the reader starts, so a refusal leaves no thread behind.
// `platform` and `out` must outlive the call, since the loop keeps references to them.
Result<void> run(platform::Platform& platform, std::unique_ptr<cw::ByteSource> in, cw::ByteSink& out) {
  if (!platform.run_loop.is_main_thread()) return plain_failure("AppKit requires the main thread");
  auto channel = std::make_shared<RequestChannel>();
  auto flags = std::make_shared<Flags>();
  // Detached because the reader may be blocked on the pipe when the loop ends, and joining it
  // would then hold up the exit.
  std::thread(read_requests, std::move(in), channel, flags).detach();
  // The greeting goes out before the loop starts, so it precedes every reply; all output is
  // written from this thread.
  KOVRA_TRY_VOID(cw::write_reply(out, cw::hello_header()));
  Loop loop(platform, out, channel, flags);
  auto outcome = loop.run();
  loop.close();
  return outcome;
}

int exit_status(const Result<void>& outcome, int err_fd) {
  if (outcome) return 0;
  const std::string report = "Error: " + outcome.error().message + "\n";
  // The result is ignored on purpose: the exit status still reports the failure if the message
  // cannot be written.
  [[maybe_unused]] auto written = ::write(err_fd, report.data(), report.size());
  return 1;
}

}  // namespace kovra::capture_helper

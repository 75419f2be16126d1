// The scripted back end.

#include "kovra/platform/scripted.hpp"

#include <thread>

namespace kovra::platform {

// Plays displays, capture, alerts and window queries from scripted state guarded by mu_. Setters
// prepare the answers, and the platform-facing methods hand them out and record what was asked.
// Callbacks are called with the lock released: pump runs queued discovery answers and timed
// changes, while deliver and stop_stream call the sink of the current stream. A Stream refers back
// to its world, so the world must outlive it.
class ScriptedWorld::Stream final : public CaptureStream {
 public:
  Stream(ScriptedWorld& world, std::uint64_t generation) : world_(world), generation_(generation) {}
  ~Stream() override {
    std::lock_guard lock(world_.mu_);
    // Clears the sink only if no newer stream has started. If stream 1 is destroyed after stream 2
    // began, the generations differ and stream 2 keeps its sink.
    if (world_.stream_generation_ == generation_) world_.sink_.reset();
  }

 private:
  ScriptedWorld& world_;
  std::uint64_t generation_;
};

ScriptedWorld::ScriptedWorld() {
  displays_ = {Display{1, "scripted-display-1", RectF{0, 0, 1920, 1080}, 1}};
  main_ = 1;
  shareable_ = displays_;
}

Platform ScriptedWorld::platform() {
  std::lock_guard lock(mu_);
  return Platform{clock, *this, *this, *this, *this, *this, *this, *this, input, capabilities_};
}

void ScriptedWorld::set_displays(std::vector<Display> displays, std::optional<std::uint32_t> main) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
  main_ = main;
  // Also replaces any list given earlier to answer_shareable, so a different shareable list has to
  // be set after this call.
  shareable_ = displays_;
}

void ScriptedWorld::set_capture_access(bool preflight, bool after_request) {
  std::lock_guard lock(mu_);
  preflight_ = preflight;
  after_request_ = after_request;
}

void ScriptedWorld::answer_shareable(std::optional<std::vector<Display>> displays) {
  std::lock_guard lock(mu_);
  discovery_ = Discovery::answer;
  shareable_ = std::move(displays);
}

void ScriptedWorld::never_answer_shareable() {
  std::lock_guard lock(mu_);
  discovery_ = Discovery::never;
}

void ScriptedWorld::queue_alert_answer(AlertAnswer answer) {
  std::lock_guard lock(mu_);
  alert_answers_.push_back(std::move(answer));
}

void ScriptedWorld::fail_stream_start(std::string message) {
  std::lock_guard lock(mu_);
  stream_failure_ = std::move(message);
}

void ScriptedWorld::set_window_list(std::optional<json::Array> windows) {
  std::lock_guard lock(mu_);
  windows_ = std::move(windows);
}

void ScriptedWorld::set_access(bool trusted, bool post_events) {
  std::lock_guard lock(mu_);
  trusted_ = trusted;
  post_events_ = post_events;
}

void ScriptedWorld::set_capabilities(Capabilities capabilities) {
  std::lock_guard lock(mu_);
  capabilities_ = capabilities;
}

void ScriptedWorld::set_pump_advances_clock(bool advances) {
  std::lock_guard lock(mu_);
  pump_advances_ = advances;
}

void ScriptedWorld::at_pump(int nth, std::function<void()> change) {
  std::lock_guard lock(mu_);
  // Counted from now: after 3 pumps, an nth of 2 stores 5, and the change runs in the second pump
  // from here.
  at_pump_.emplace_back(pumps_ + nth, std::move(change));
}

// Changes the active displays and then notifies the monitor, unlike set_displays, which is silent.
// The main display and the shareable list stay as they were.
void ScriptedWorld::reconfigure(std::vector<Display> displays) {
  std::function<void()> monitor;
  {
    std::lock_guard lock(mu_);
    displays_ = std::move(displays);
    monitor = monitor_;
  }
  if (monitor) monitor();
}

bool ScriptedWorld::deliver(const CaptureSample& sample) {
  std::shared_ptr<StreamSink> sink;
  {
    std::lock_guard lock(mu_);
    // The copied shared_ptr keeps the sink alive during the call, even if the stream is destroyed
    // meanwhile.
    sink = sink_;
  }
  if (!sink) return false;
  sink->on_sample(sample);
  return true;
}

bool ScriptedWorld::stop_stream() {
  std::shared_ptr<StreamSink> sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink) return false;
  // The sink stays registered after this, so stream_running remains true until the Stream is
  // destroyed.
  sink->on_stopped();
  return true;
}

bool ScriptedWorld::wait_for_streams(std::size_t count) {
  std::unique_lock lock(mu_);
  // Counts all successful starts so far, including streams already ended, and returns false after
  // ten seconds without enough of them.
  return streams_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return streams_.size() >= count; });
}

std::vector<Alert> ScriptedWorld::alerts_shown() {
  std::lock_guard lock(mu_);
  return alerts_;
}

std::vector<StreamConfig> ScriptedWorld::streams_started() {
  std::lock_guard lock(mu_);
  return streams_;
}

bool ScriptedWorld::stream_running() {
  std::lock_guard lock(mu_);
  return sink_ != nullptr;
}

int ScriptedWorld::pumps() {
  std::lock_guard lock(mu_);
  return pumps_;
}

void ScriptedWorld::pump(std::chrono::milliseconds slice) {
  std::vector<std::function<void()>> run;
  bool advance = false;
  {
    std::lock_guard lock(mu_);
    advance = pump_advances_;
    ++pumps_;
    // Taking the queue by swap means that a request made by one of these callbacks waits for the
    // next pump.
    run.swap(due_);
    for (auto it = at_pump_.begin(); it != at_pump_.end();) {
      if (it->first <= pumps_) {
        run.push_back(std::move(it->second));
        it = at_pump_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (advance) clock.advance(slice);
  else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Runs after the clock has moved and the lock is released, so callbacks see the new time and may
  // call the world's methods. Discovery answers come before timed changes.
  for (auto& f : run) f();
}

std::vector<Display> ScriptedWorld::active_displays() {
  std::lock_guard lock(mu_);
  return displays_;
}

std::optional<std::uint32_t> ScriptedWorld::main_display() {
  std::lock_guard lock(mu_);
  return main_;
}

bool ScriptedWorld::monitor(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  monitor_ = std::move(changed);
  return true;
}

void ScriptedWorld::stop_monitoring() {
  std::lock_guard lock(mu_);
  monitor_ = nullptr;
}

bool ScriptedWorld::preflight_access() {
  std::lock_guard lock(mu_);
  return preflight_;
}

bool ScriptedWorld::request_access() {
  std::lock_guard lock(mu_);
  // Leaves preflight_ alone: a granted request does not by itself change what preflight_access
  // returns.
  return after_request_;
}

void ScriptedWorld::shareable_displays(std::function<void(std::optional<std::vector<Display>>)> done) {
  std::lock_guard lock(mu_);
  if (discovery_ == Discovery::never) return;
  // The answer is fixed when the request is made; a later answer_shareable affects only later
  // requests. It is delivered by the next pump, never from within this call.
  due_.push_back([done = std::move(done), answer = shareable_] { done(answer); });
}

AlertAnswer ScriptedWorld::run_alert(const Alert& alert) {
  std::lock_guard lock(mu_);
  alerts_.push_back(alert);
  if (alert_answers_.empty()) return AlertAnswer::button(1001, alert.states);  // closed: cancel
  AlertAnswer answer = std::move(alert_answers_.front());
  alert_answers_.pop_front();
  // An answer queued without states takes over the states the alert was shown with.
  if (answer.states.empty()) answer.states = alert.states;
  return answer;
}

Result<std::unique_ptr<CaptureStream>> ScriptedWorld::start_stream(const StreamConfig& config,
                                                                   std::shared_ptr<StreamSink> sink) {
  std::lock_guard lock(mu_);
  // A scripted failure returns before anything is recorded, so it neither counts for
  // wait_for_streams nor disturbs the current sink.
  if (stream_failure_) return Error::coded("capture_unavailable", *stream_failure_);
  streams_.push_back(config);
  sink_ = std::move(sink);
  // Must rise before the Stream is built, since the new Stream keeps this number to recognise its
  // own sink.
  ++stream_generation_;
  streams_cv_.notify_all();
  return std::unique_ptr<CaptureStream>(std::make_unique<Stream>(*this, stream_generation_));
}

std::optional<json::Array> ScriptedWorld::window_list() {
  std::lock_guard lock(mu_);
  return windows_;
}

std::optional<int> ScriptedWorld::frontmost_pid() {
  std::lock_guard lock(mu_);
  return frontmost_;
}

bool ScriptedWorld::accessibility_trusted() {
  std::lock_guard lock(mu_);
  return trusted_;
}

bool ScriptedWorld::post_event_access() {
  std::lock_guard lock(mu_);
  return post_events_;
}

}  // namespace kovra::platform

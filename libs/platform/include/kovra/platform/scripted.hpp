#pragma once
// The scripted back end: a world a test describes (displays, consent answers, samples, windows,
// access flags) and changes while the code under test runs. Time is a ScriptedClock the test
// moves; a pump waits a real millisecond and, when the test asks for it, moves the clock by the
// pumped slice, so long waits end at once. What the code shows is logged for the test to read.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kovra/platform/platform.hpp"
#include "kovra/platform/scripted_input.hpp"

namespace kovra::platform {

// One accessibility element of the scripted world.
struct ScriptedNode {
  int pid = 0;
  std::map<std::string, AxValue> attributes;  // "AXChildren" is an AxArray of references
  std::map<std::string, int> errors;          // an attribute whose reads fail with this code
  std::vector<std::string> actions;
  std::set<std::string> settable;
  int perform_result = ax_error::success;
  int set_result = ax_error::success;
};

class ScriptedWorld final : public RunLoop,
                            public Screen,
                            public Capture,
                            public Windows,
                            public Access,
                            public Accessibility,
                            public Processes {
 public:
  ScriptedWorld();
  Platform platform();

  ScriptedClock clock;
  ScriptedInput input;

  // --- what the test sets up (under the world's lock through these calls) ---
  void set_displays(std::vector<Display> displays, std::optional<std::uint32_t> main);
  void set_capture_access(bool preflight, bool after_request);
  // Shareable displays answered at the next pump: a list, or none for "no answer object".
  void answer_shareable(std::optional<std::vector<Display>> displays);
  void never_answer_shareable();
  void queue_alert_answer(AlertAnswer answer);
  void fail_stream_start(std::string message);
  void set_window_list(std::optional<json::Array> windows);
  void set_access(bool trusted, bool post_events);
  void set_capabilities(Capabilities capabilities);
  void set_pump_advances_clock(bool advances);
  // Accessibility: elements are named by `id`; the application element of a pid is "app:<pid>".
  AxRef add_node(const std::string& id, ScriptedNode node);
  void remove_node(const AxRef& ref);
  void set_attribute(const AxRef& ref, const std::string& attribute, AxValue value);
  void set_frontmost(std::optional<int> pid);
  void set_secure_input(bool on);
  void set_process_start(int pid, std::optional<std::uint64_t> micros);
  // Runs `change` just before the `nth` read (1 = the next) of `attribute` from now on.
  void at_read(const std::string& attribute, int nth, std::function<void()> change);
  // Each performed action and written attribute: "perform <id> <action>", "set <id> <attribute>".
  std::vector<std::string> ax_log();
  static AxRef ref(const std::string& id) { return AxRef{"scripted", id}; }

  // Runs `change` at the start of the pump numbered `nth` (1 = the first pump from now).
  void at_pump(int nth, std::function<void()> change);

  // Reconfigures the displays: the monitor callback fires.
  void reconfigure(std::vector<Display> displays);
  // Delivers a sample to the newest running stream; false when none runs.
  bool deliver(const CaptureSample& sample);
  bool stop_stream();
  // Waits (real time, bounded) until `count` streams have been started.
  bool wait_for_streams(std::size_t count);

  // --- what the test reads back ---
  std::vector<Alert> alerts_shown();
  std::vector<StreamConfig> streams_started();
  bool stream_running();
  int pumps();

  // --- RunLoop ---
  void pump(std::chrono::milliseconds slice) override;
  bool is_main_thread() const override { return true; }
  // --- Screen ---
  std::vector<Display> active_displays() override;
  std::optional<std::uint32_t> main_display() override;
  bool monitor(std::function<void()> changed) override;
  void stop_monitoring() override;
  // --- Capture ---
  bool preflight_access() override;
  bool request_access() override;
  void shareable_displays(std::function<void(std::optional<std::vector<Display>>)> done) override;
  AlertAnswer run_alert(const Alert& alert) override;
  Result<std::unique_ptr<CaptureStream>> start_stream(const StreamConfig& config,
                                                      std::shared_ptr<StreamSink> sink) override;
  // --- Windows ---
  std::optional<json::Array> window_list() override;
  std::optional<int> frontmost_pid() override;
  // --- Access ---
  bool accessibility_trusted() override;
  bool post_event_access() override;
  bool secure_input() override;
  // --- Accessibility ---
  AxRef application(int pid) override { return ref("app:" + std::to_string(pid)); }
  int set_timeout(const AxRef& element, double seconds) override;
  AxCopy copy(const AxRef& element, std::string_view attribute) override;
  AxCopy copy_range(const AxRef& element, std::string_view attribute, std::uint64_t index, std::uint64_t max) override;
  int action_names(const AxRef& element, std::vector<std::string>& names) override;
  int settable(const AxRef& element, std::string_view attribute, bool& settable) override;
  int set(const AxRef& element, std::string_view attribute, const AxValue& value) override;
  int perform(const AxRef& element, std::string_view action) override;
  int pid(const AxRef& element, int& pid) override;
  // The node of `pid` with the smallest frame that holds the point.
  int element_at(int pid, PointF at, AxRef& element) override;
  // --- Processes ---
  Result<std::uint64_t> start_time(int pid) override;

 private:
  void run_read_hooks(std::string_view attribute);

  class Stream;
  friend class Stream;

  std::mutex mu_;
  std::condition_variable streams_cv_;
  std::vector<Display> displays_;
  std::optional<std::uint32_t> main_;
  bool preflight_ = true;
  bool after_request_ = true;
  enum class Discovery { answer, never } discovery_ = Discovery::answer;
  std::optional<std::vector<Display>> shareable_;
  std::vector<std::function<void()>> due_;  // main-thread callbacks for the next pump
  std::deque<AlertAnswer> alert_answers_;
  std::vector<Alert> alerts_;
  std::optional<std::string> stream_failure_;
  std::vector<StreamConfig> streams_;
  std::shared_ptr<StreamSink> sink_;  // the newest running stream's
  std::uint64_t stream_generation_ = 0;
  std::function<void()> monitor_;
  std::optional<json::Array> windows_;
  bool trusted_ = true;
  bool post_events_ = true;
  Capabilities capabilities_;
  int pumps_ = 0;
  bool pump_advances_ = false;
  std::vector<std::pair<int, std::function<void()>>> at_pump_;
  std::map<std::string, ScriptedNode> nodes_;
  std::optional<int> frontmost_;
  bool secure_ = false;
  std::map<int, std::optional<std::uint64_t>> starts_;
  struct ReadHook {
    std::string attribute;
    int left = 0;
    std::function<void()> change;
  };
  std::vector<ReadHook> read_hooks_;
  std::vector<std::string> ax_log_;
};

}  // namespace kovra::platform

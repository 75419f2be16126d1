// The Linux back end, assembled.

#include "kovra/platform_linux/linux_platform.hpp"

#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "atspi_accessibility.hpp"
#include "kovra/platform/accessibility_bus.hpp"
#include "consent_child.hpp"
#include "x11_capture_stream.hpp"
#include "x11_connection.hpp"
#include "x11_input.hpp"
#include "x11_screen.hpp"
#include "x11_windows.hpp"

namespace kovra::platform_linux {
namespace {

// Windows of other applications come and go between two requests about them; Xlib's default
// handler would end the helper over such a stale window, where a failed read is the answer.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// On Linux the thread id equals the process id only for the process's first thread.
bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// One object serves three interfaces because they share the display, the screen list and the
// queue. Work put into due_ waits until pump drains it, and X events read there go to screen_,
// which the capture calls consult for displays.
class LinuxServices final : public platform::RunLoop,
                            public platform::Capture,
                            public platform::Access {
 public:
  LinuxServices(::Display* d, X11Screen& screen, AtspiAccessibility& ax) : d_(d), screen_(screen), ax_(ax) {}

  // --- RunLoop ---
  void pump(std::chrono::milliseconds slice) override {
    // The loop tests the deadline at the end, so a slice of zero still makes one full pass over
    // the queue, X events and GLib sources.
    const auto deadline = std::chrono::steady_clock::now() + slice;
    do {
      run_due();
      if (d_ != nullptr) {
        // XNextEvent blocks when nothing is queued, and would do so while holding the process-wide
        // X lock, so it is called only after XPending reports an event.
        while (x11_call(XPending, d_) > 0) {
          XEvent event;
          x11_call(XNextEvent, d_, &event);
          screen_.handle_event(event);
        }
      }
      // Passing FALSE keeps GLib from blocking; the inner loop goes on until an iteration
      // dispatches nothing.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
  }
  bool is_main_thread() const override { return on_main_thread(); }

  // --- Capture ---
  // X11 asks no per-application consent: capture is allowed wherever a display is open.
  bool preflight_access() override { return true; }
  bool request_access() override { return true; }
  void shareable_displays(std::function<void(std::optional<std::vector<platform::Display>>)> done) override {
    // The answer is queued and not given inside this call, so done runs from a later pass of the
    // pump loop and sees the displays as they are then.
    due_.push_back([this, done = std::move(done)] { done(screen_.active_displays()); });
  }
  platform::AlertAnswer run_alert(const platform::Alert& alert) override {
    // Without a display nobody can be asked: the answer carries 0, the check box states as they
    // came in, and the reason.
    if (d_ == nullptr) return platform::AlertAnswer{0, alert.states, std::string("No display to ask on")};
    return run_consent_dialog(alert);
  }
  Result<std::unique_ptr<platform::CaptureStream>> start_stream(const platform::StreamConfig& config,
                                                                std::shared_ptr<platform::StreamSink> sink) override {
    // The id is looked up afresh because monitors can change after the choice was made. The stream
    // then keeps the bounds found here.
    auto display = screen_.find(config.display_id);
    if (!display) return Error::coded("capture_unavailable", "The shared display changed. Select it again.");
    return X11CaptureStream::start(display->bounds, config, std::move(sink));
  }

  // --- Access ---
  bool accessibility_trusted() override {
    // Only a positive answer is remembered. While it is false each call asks again, so a bus that
    // starts later is noticed; ax_ is not asked until the bus answers.
    if (!trusted_) trusted_ = platform::accessibility_bus_answers() && ax_.available();
    return trusted_;
  }
  // X11 has no secure input mode; password fields are still known by their role.
  bool secure_input() override { return false; }
  bool post_event_access() override {
    if (d_ == nullptr) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return x11_call(XTestQueryExtension, d_, &event_base, &error_base, &major, &minor) != 0;
  }

 private:
  // Each callback is taken off the queue before it runs, so it may queue more work or pump again
  // without being run twice. Work it adds is run in the same drain.
  void run_due() {
    while (!due_.empty()) {
      auto f = std::move(due_.front());
      due_.pop_front();
      f();
    }
  }

  ::Display* d_;
  X11Screen& screen_;
  AtspiAccessibility& ax_;
  std::deque<std::function<void()>> due_;
  bool trusted_ = false;
};

}  // namespace

platform::Capabilities linux_capabilities(bool display_open) {
  platform::Capabilities c;
  c.display_server = display_open;
  // The system picker, per-application permission prompts, a readable secure input mode, input
  // posted to one process and displays scaled other than 1 have no X11 counterpart.
  return c;
}

// Members are destroyed in reverse order, and that order matters: services goes before the screen
// and ax it refers to, ax before the windows its callback points at, input before windows, and the
// connection last.
struct LinuxPlatform::Impl {
  XConnection connection;
  platform::SteadyClock clock;
  std::unique_ptr<X11Screen> screen;
  std::unique_ptr<X11Windows> windows;
  std::unique_ptr<X11Input> input;
  AtspiAccessibility ax;
  platform::ProcProcesses processes;
  std::unique_ptr<LinuxServices> services;
};

LinuxPlatform::LinuxPlatform(const char* program_name) : impl_(std::make_unique<Impl>()) {
  // XInitThreads has to precede the other Xlib calls, and the error handler is set before the
  // first connection opens. The handler is process-wide, so it also covers the connections of
  // input and capture threads.
  x11_call(XInitThreads);
  x11_call(XSetErrorHandler, ignore_x_error);
  g_set_prgname(program_name);
  impl_->connection = open_display();
  ::Display* d = impl_->connection.get();
  impl_->screen = std::make_unique<X11Screen>(d);
  impl_->windows = std::make_unique<X11Windows>(d);
  impl_->input = std::make_unique<X11Input>(*impl_->windows);
  impl_->services = std::make_unique<LinuxServices>(d, *impl_->screen, impl_->ax);
  // The callback holds a plain pointer to windows, which stays valid because Impl destroys ax
  // first.
  impl_->ax.raise_windows_with([windows = impl_->windows.get()](int pid, const platform::RectF& frame) {
    return windows->activate(pid, frame);
  });
}

LinuxPlatform::~LinuxPlatform() = default;

// The services object is passed three times, once for each interface it implements. Impl keeps
// ownership of the parts, so this object has to outlive the use of the result.
platform::Platform LinuxPlatform::platform() {
  auto& s = *impl_->services;
  return platform::Platform{impl_->clock, s,          *impl_->screen,   s,
                            *impl_->windows, s,     impl_->ax,        impl_->processes, *impl_->input,
                            linux_capabilities(impl_->connection != nullptr)};
}

}  // namespace kovra::platform_linux

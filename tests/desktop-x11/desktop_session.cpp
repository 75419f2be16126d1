// Child programs, X windows and AT-SPI for the desktop tests.

#include "desktop_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <atspi/atspi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Handed to posix_spawn so that the child sees the same display and session bus settings as the
// test.
extern char** environ;

namespace kovra::desktop_testing {

using Clock = std::chrono::steady_clock;

// Starts a program with its standard input and output on two pipes. The list is taken by value
// because posix_spawn wants mutable character pointers, which stay valid until the spawn returns.
// args[0] is used as a path, with no search through PATH.
Child::Child(std::vector<std::string> argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of other children. Without it, a second Child would inherit
  // the write end of the first one's input, and closing that input here would no longer give the
  // first child an end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicated descriptors 0 and 1 do not carry the close-on-exec flag, so they are the ends
  // that survive into the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The child's own ends are closed by now, so a read of out_ reports the end of output once
  // nobody else holds the write end.
  in_ = in[1];
  out_ = out[0];
}

// Kills a child that is still running and reaps it, so that none outlives the test or stays a
// zombie. After a successful wait pid_ is -1 and this step is skipped.
Child::~Child() {
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void Child::send(std::string_view bytes) {
  if (in_ >= 0) [[maybe_unused]] auto n = ::write(in_, bytes.data(), bytes.size());
}

// Gives the child an end of file on its input. Resetting in_ makes a second call harmless, such as
// the one in the destructor, and turns later sends into no-ops.
void Child::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Adds whatever one read delivers, up to 64 KiB, to buffered_. A timeout, the end of the output
// and a read error all give false.
bool Child::fill(std::chrono::milliseconds timeout) {
  pollfd fd{out_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns the next line without its newline and keeps the rest: with "a\nb" buffered it returns
// "a" and leaves "b". The buffer is searched before the time is checked, so a line already
// received comes back even with a timeout of zero.
std::optional<std::string> Child::line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto at = buffered_.find('\n'); at != std::string::npos) {
      std::string out = buffered_.substr(0, at);
      buffered_.erase(0, at + 1);
      return out;
    }
    // The remaining time is worked out anew each round, so the timeout bounds the whole wait and
    // not each read. An unfinished line stays buffered for the next call.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !fill(left)) return std::nullopt;
  }
}

// Gives nothing for a timeout, for text that is not JSON and for JSON that is not an object. In
// the last two cases the line is already used up.
std::optional<json::Object> Child::header(std::chrono::milliseconds timeout) {
  auto text = line(timeout);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// Takes the n bytes that follow a header, starting with those an earlier read brought along. The
// 20 seconds apply to each read, and when one fails the result is shorter than n.
std::string Child::raw(std::size_t n) {
  while (buffered_.size() < n) {
    if (!fill(std::chrono::seconds(20))) break;
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, out.size());
  return out;
}

// Polls with WNOHANG, because waitpid has no timeout of its own. The result is the exit code, or
// -1 both for a child ended by a signal and for a timeout; after a timeout pid_ is kept, so the
// destructor still ends the child.
int Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may be given to another process, which the destructor must not
      // kill.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

namespace {

// The length 1024 counts units of four bytes, so up to 4096 bytes of the title are read. A window
// without the property gives an empty string.
std::string window_title(::Display* d, Window w) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &actual, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  return out;
}

// A window that closes while it is looked at is not an error of the test.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// Looks through the window manager's client list for a mapped window with exactly this title.
// Without a window manager that sets the list, nothing is found.
std::optional<WindowGeometry> find_window(::Display* d, const std::string& title) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Window root = DefaultRootWindow(d);
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW, &actual,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<WindowGeometry> found;
  // Xlib hands over 32-bit properties as an array of unsigned long, even where a long has 64 bits,
  // so reading them as 32-bit integers would go wrong.
  const auto* windows = reinterpret_cast<const unsigned long*>(data);
  for (unsigned long i = 0; i < count && !found; ++i) {
    if (window_title(d, windows[i]) != title) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, windows[i], &a) || a.map_state != IsViewable) continue;
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, which may be a window manager's
    // frame. Translating the window's own corner 0,0 gives its place on the root window.
    XTranslateCoordinates(d, windows[i], root, 0, 0, &x, &y, &child);
    found = WindowGeometry{x, y, a.width, a.height};
  }
  XFree(data);
  return found;
}

// Searches depth first, the node itself before its children, down to depth 12. The caller owns the
// returned reference.
AtspiAccessible* find_control(AtspiAccessible* node, AtspiRole wanted, const std::string& name, int depth) {
  if (depth > 12) return nullptr;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(node, &error);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  gchar* text = atspi_accessible_get_name(node, nullptr);
  const bool match = role == wanted && text != nullptr && name == text;
  g_free(text);
  // The extra reference keeps the hit alive when the levels above release the child they fetched.
  if (match) return static_cast<AtspiAccessible*>(g_object_ref(node));
  const int count = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (child == nullptr) continue;
    AtspiAccessible* hit = find_control(child, wanted, name, depth + 1);
    g_object_unref(child);
    if (hit != nullptr) return hit;
  }
  return nullptr;
}

}  // namespace

// The error handler applies to the whole process and stays installed. Without it, Xlib's default
// handler would end the test when a listed window closes between two requests.
std::optional<WindowGeometry> wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  XSetErrorHandler(ignore_x_error);
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  std::optional<WindowGeometry> found;
  while (!found && Clock::now() < deadline) {
    found = find_window(d, title);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(d);
  return found;
}

namespace {

// The control of role `role` named `name` of the application named `application`, owned by the
// caller; null when it does not show up in time.
AtspiAccessible* wait_for_control(const std::string& application, AtspiRole role, const std::string& name,
                                  std::chrono::milliseconds timeout) {
  atspi_init();
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The desktop is fetched again each round, so an application that registers during the wait is
    // found.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int apps = desktop != nullptr ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    AtspiAccessible* hit = nullptr;
    for (int i = 0; i < apps && hit == nullptr; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (app == nullptr) continue;
      gchar* app_name = atspi_accessible_get_name(app, nullptr);
      const bool wanted = app_name != nullptr && application == app_name;
      g_free(app_name);
      // A matching application without the control does not end the search; another of the same
      // name may hold it.
      if (wanted) hit = find_control(app, role, name, 0);
      g_object_unref(app);
    }
    if (desktop != nullptr) g_object_unref(desktop);
    if (hit != nullptr) return hit;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// Does the first action of the control, as a press or a click of it.
bool act_on(AtspiAccessible* hit) {
  // Takes over the caller's reference and releases it on every path below. Null means the wait ran
  // out and counts as failure, so callers can pass its result straight in.
  if (hit == nullptr) return false;
  AtspiAction* action = atspi_accessible_get_action_iface(hit);
  const bool done = action != nullptr && atspi_action_do_action(action, 0, nullptr);
  if (action != nullptr) g_object_unref(action);
  g_object_unref(hit);
  return done;
}

}  // namespace

bool press_accessible_button(const std::string& application, const std::string& button,
                             std::chrono::milliseconds timeout) {
  return act_on(wait_for_control(application, ATSPI_ROLE_PUSH_BUTTON, button, timeout));
}

bool toggle_accessible_check_box(const std::string& application, const std::string& box,
                                 std::chrono::milliseconds timeout) {
  return act_on(wait_for_control(application, ATSPI_ROLE_CHECK_BOX, box, timeout));
}

namespace {

constexpr const char* kHalves[] = {"kovra-left", "kovra-right"};

// The RandR output named `name` of the screen; none when there is no such output.
RROutput output_named(::Display* d, const char* name) {
  RROutput found = None;
  XRRScreenResources* resources = XRRGetScreenResources(d, DefaultRootWindow(d));
  if (resources == nullptr) return found;
  for (int i = 0; i < resources->noutput && found == None; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    if (info != nullptr && std::strcmp(info->name, name) == 0) found = resources->outputs[i];
    if (info != nullptr) XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return found;
}

}  // namespace

// Divides the screen into two RandR monitors side by side. If the output is missing or an
// allocation fails, split_ is set to false.
SplitScreen::SplitScreen() {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  // The first half takes the screen's output: otherwise the server keeps its automatic monitor of
  // the whole screen beside the two.
  RROutput screen = output_named(d, "screen");
  bool made = screen != None;
  for (int half = 0; half < 2 && made; ++half) {
    // Only the first monitor gets room for an output, which is why only half 0 fills outputs[0]
    // below.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(d, half == 0 ? 1 : 0);
    if (monitor == nullptr) {
      made = false;
      break;
    }
    monitor->name = XInternAtom(d, kHalves[half], False);
    // On a screen 1920 wide the halves start at 0 and 960, each 960 wide.
    monitor->x = half * (width / 2);
    monitor->y = 0;
    monitor->width = width / 2;
    monitor->height = height;
    // The size in millimetres assumes four pixels to the millimetre both ways: 960 pixels give
    // 1920 / 8 = 240.
    monitor->mwidth = width / 8;
    monitor->mheight = height / 4;
    if (half == 0) monitor->outputs[0] = screen;
    XRRSetMonitor(d, DefaultRootWindow(d), monitor);
    XRRFreeMonitors(monitor);
  }
  XSync(d, False);
  XCloseDisplay(d);
  split_ = made;
}

// The monitors belong to the X server and outlast the connection that made them, so they are
// deleted by name over a new one.
SplitScreen::~SplitScreen() {
  ::Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  for (const char* name : kHalves) XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name, False));
  XSync(d, False);
  XCloseDisplay(d);
}

// The extents are in screen coordinates. Nothing comes back when the button does not show up in
// time, has no component interface or reports no rectangle.
std::optional<WindowGeometry> button_extents(const std::string& application, const std::string& button,
                                             std::chrono::milliseconds timeout) {
  AtspiAccessible* hit = wait_for_control(application, ATSPI_ROLE_PUSH_BUTTON, button, timeout);
  if (hit == nullptr) return std::nullopt;
  std::optional<WindowGeometry> out;
  if (AtspiComponent* component = atspi_accessible_get_component_iface(hit)) {
    if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      out = WindowGeometry{r->x, r->y, r->width, r->height};
      g_free(r);
    }
    g_object_unref(component);
  }
  g_object_unref(hit);
  return out;
}

}  // namespace kovra::desktop_testing

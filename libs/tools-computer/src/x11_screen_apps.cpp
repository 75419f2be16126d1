// The applications on an X screen from the window manager's EWMH properties: the active window
// (_NET_ACTIVE_WINDOW), the client windows front to back (_NET_CLIENT_LIST_STACKING) with their
// frames, and each window's process (_NET_WM_PID), over a connection that lives only as long as
// the queries of one step or batch.

#include <vector>

#include "kovra/tools_computer/desktop_apps.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include <X11/Xatom.h>

#include "x11_display.hpp"

namespace kovra::tools_computer {
namespace {

struct Frame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class X11ScreenApps final : public ScreenApps {
 public:
  std::optional<int> frontmost_pid() override {
    if (!connection_.open()) return std::nullopt;
    const auto active = cardinals(lib().root(connection_.display()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (active.empty() || active.front() == 0) return std::nullopt;
    return pid_of(active.front());
  }

  std::optional<int> owner_at(double x, double y) override {
    if (!connection_.open()) return std::nullopt;
    const auto stacking = cardinals(lib().root(connection_.display()), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    // Bottom to top in the list; the topmost window that holds the point owns it.
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      const auto frame = frame_of(*it);
      if (!frame) continue;
      const bool inside = x >= frame->x && x < frame->x + frame->width && y >= frame->y && y < frame->y + frame->height;
      if (inside) return pid_of(*it);
    }
    return std::nullopt;
  }

 private:
  const x11::Xlib& lib() const { return connection_.x(); }

  // A property of 32-bit items; empty when absent or of another form.
  std::vector<unsigned long> cardinals(::Window window, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom property = lib().intern(connection_.display(), name, False);
    if (lib().property(connection_.display(), window, property, 0, 4096, False, type, &actual, &format, &count, &after,
                       &data) != Success ||
        data == nullptr) {
      return {};
    }
    std::vector<unsigned long> out;
    // Xlib hands 32-bit items over as longs.
    if (format == 32 && actual == type) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    lib().free(data);
    return out;
  }

  std::optional<int> pid_of(unsigned long window) {
    const auto pid = cardinals(window, "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid.front() == 0 || pid.front() > 0x7fffffffUL) return std::nullopt;
    return static_cast<int>(pid.front());
  }

  // The window on screen with the window manager's border and title bar, which belong to it too;
  // none when it is not shown.
  std::optional<Frame> frame_of(unsigned long window) {
    XWindowAttributes attributes{};
    if (lib().attributes(connection_.display(), window, &attributes) == 0 || attributes.map_state != IsViewable)
      return std::nullopt;
    Frame frame{0, 0, attributes.width, attributes.height};
    ::Window child = 0;
    if (!lib().translate(connection_.display(), window, lib().root(connection_.display()), 0, 0, &frame.x, &frame.y,
                         &child))
      return std::nullopt;
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() == 4) {
      const auto left = static_cast<int>(extents[0]);
      const auto right = static_cast<int>(extents[1]);
      const auto top = static_cast<int>(extents[2]);
      const auto bottom = static_cast<int>(extents[3]);
      frame = {frame.x - left, frame.y - top, frame.width + left + right, frame.height + top + bottom};
    }
    if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
    return frame;
  }

  x11::Connection connection_;
};

}  // namespace

std::unique_ptr<ScreenApps> x11_screen_apps() { return std::make_unique<X11ScreenApps>(); }

}  // namespace kovra::tools_computer

#pragma once
// Which application a desktop step acts on, so that a person's approval of one application does
// not let a step reach another. A step that names a control or a window acts on the process that
// owns it; a step at a screenshot pixel acts on the process whose window lies under that point;
// typing and keys without a control go to the application in front. A batch is planned before it
// runs, carrying the application in front from step to step as the steps would move it.
//
// An application is named by its program: the file name of the process's executable, in lower
// case as its id and as it is as its name. This desktop has no bundle identifiers, and the
// executable, unlike the process's own name for itself, is not the program's to choose.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_common/surface_step.hpp"

namespace kovra::tools_computer {

struct AppTarget {
  std::string id;    // what approvals match
  std::string name;  // what the person reads; may be empty
  bool operator==(const AppTarget&) const = default;
};

// The approval target of an application and the label the person reads for it.
tools_common::surface::LabelledTarget labelled(const AppTarget& app);

// The identity of the process `pid` from the process table; none when it is gone or unreadable.
// `proc` is the process table's mount point.
std::optional<AppTarget> process_app(int pid, const std::string& proc = "/proc");

// The applications on screen as the window manager tells them. One object serves the queries of
// one step or one batch; what it holds open is let go with it.
class ScreenApps {
 public:
  virtual ~ScreenApps() = default;
  // The process of the active window.
  virtual std::optional<int> frontmost_pid() = 0;
  // The process whose on-screen window is topmost at a screen point.
  virtual std::optional<int> owner_at(double x, double y) = 0;
  virtual std::optional<AppTarget> running_app(int pid) { return process_app(pid); }
};
using ScreenAppsSource = std::function<std::unique_ptr<ScreenApps>()>;

// The window manager's answers (EWMH) over a connection to the X display opened on first use; no
// display gives no answers.
std::unique_ptr<ScreenApps> x11_screen_apps();

// Where a step's references lead: the application of a control or window id of the latest
// observation, and of a pixel of the latest screenshot.
class StepApps {
 public:
  virtual ~StepApps() = default;
  virtual std::optional<AppTarget> of_id(const std::string& id) = 0;
  virtual std::optional<AppTarget> of_point(tools_common::surface::Point pixel) = 0;
};

// The application `step` acts on while `current` is in front (none: not known).
std::optional<AppTarget> app_of_step(const tools_common::surface::Step& step, const std::optional<AppTarget>& current,
                                     StepApps& apps);

// One answer per step, `current` being in front before the first: steps that put another
// application in front (a click, a text set, a window focused, ...) carry it to the next step.
std::vector<std::optional<AppTarget>> plan_apps(const std::vector<tools_common::surface::Step>& steps,
                                                std::optional<AppTarget> current, StepApps& apps);

}  // namespace kovra::tools_computer

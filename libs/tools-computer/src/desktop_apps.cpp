// The application each desktop step acts on, and the identity of a process.

#include "kovra/tools_computer/desktop_apps.hpp"

#include <unistd.h>

#include <fstream>
#include <type_traits>

#include "kovra/base/unicode.hpp"

namespace kovra::tools_computer {
namespace {

namespace surface = tools_common::surface;
namespace step = tools_common::surface::step;

// A pointer step aimed at a control goes to the control's application, else to the pixel's.
std::optional<AppTarget> by_id_or_point(const std::optional<std::string>& id, surface::Point pixel, StepApps& apps) {
  return id ? apps.of_id(*id) : apps.of_point(pixel);
}

// The link's target without the kernel's mark for a file deleted since the process started.
std::string executable_of(const std::string& link) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

surface::LabelledTarget labelled(const AppTarget& app) {
  return surface::LabelledTarget{surface::Target{surface::TargetKind::app, app.id},
                                 app.name.empty() ? app.id : app.name};
}

std::optional<AppTarget> process_app(int pid, const std::string& proc) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = proc + "/" + std::to_string(pid);
  std::string program = executable_of(dir + "/exe");
  if (const auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  // Another user's process hides its executable; its name in the process table is all there is.
  if (program.empty()) {
    std::ifstream comm(dir + "/comm");
    std::getline(comm, program);
  }
  if (program.empty() || !unicode::is_valid_utf8(program)) return std::nullopt;
  return AppTarget{unicode::to_lower(program), program};
}

std::optional<AppTarget> app_of_step(const surface::Step& step, const std::optional<AppTarget>& current,
                                     StepApps& apps) {
  return std::visit(
      [&](const auto& s) -> std::optional<AppTarget> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, step::Press> || std::is_same_v<S, step::SetText> ||
                      std::is_same_v<S, step::Select> || std::is_same_v<S, step::Toggle>) {
          return apps.of_id(s.id);
        } else if constexpr (std::is_same_v<S, step::FocusWindow>) {
          return apps.of_id(s.window);
        } else if constexpr (std::is_same_v<S, step::Click> || std::is_same_v<S, step::Scroll>) {
          return apps.of_point({s.x, s.y});
        } else if constexpr (std::is_same_v<S, step::DoubleClick> || std::is_same_v<S, step::RightClick> ||
                             std::is_same_v<S, step::Move>) {
          return by_id_or_point(s.id, {s.x, s.y}, apps);
        } else if constexpr (std::is_same_v<S, step::Drag>) {
          if (s.id) return apps.of_id(*s.id);
          // A drag between two applications acts on both: no one application answers for it.
          auto from = apps.of_point(s.from);
          auto to = apps.of_point(s.to);
          if (from && to && from->id == to->id) return from;
          return std::nullopt;
        } else if constexpr (std::is_same_v<S, step::Key>) {
          return s.id ? apps.of_id(*s.id) : current;
        } else if constexpr (std::is_same_v<S, step::Type> || std::is_same_v<S, step::Copy> ||
                             std::is_same_v<S, step::Paste>) {
          return current;
        } else {
          // Opening, waiting and the browser's steps act on no application of the screen.
          return std::nullopt;
        }
      },
      step.value);
}

std::vector<std::optional<AppTarget>> plan_apps(const std::vector<surface::Step>& steps,
                                                std::optional<AppTarget> current, StepApps& apps) {
  std::vector<std::optional<AppTarget>> out;
  out.reserve(steps.size());
  for (const auto& s : steps) {
    auto app = app_of_step(s, current, apps);
    switch (s.kind()) {
      case surface::StepKind::set_text:
      case surface::StepKind::focus_window:
      case surface::StepKind::click:
      case surface::StepKind::double_click:
      case surface::StepKind::right_click:
      case surface::StepKind::drag: current = app; break;
      case surface::StepKind::key:
        if (s.as<step::Key>()->id) current = app;
        break;
      // What an opened document or application puts in front is not known beforehand.
      case surface::StepKind::open: current.reset(); break;
      default: break;
    }
    out.push_back(std::move(app));
  }
  return out;
}

}  // namespace kovra::tools_computer

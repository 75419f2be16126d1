#pragma once
// The shared resources a tool call must hold while it runs (the person's screen, a browser
// profile, a workspace), so that calls of different runs on one resource go one at a time.

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {

struct AdmissionKey {
  // Keys order by kind in this order, then by name.
  enum class Kind : std::uint8_t { display, browser, project };
  Kind kind = Kind::display;
  std::string name;  // the browser profile or the workspace; empty for the display

  static AdmissionKey display() { return {Kind::display, {}}; }
  static AdmissionKey browser(std::string profile) { return {Kind::browser, std::move(profile)}; }
  static AdmissionKey project(std::string workspace) { return {Kind::project, std::move(workspace)}; }

  // "display", "browser:<profile>" or "project:<workspace>".
  std::string text() const;

  auto operator<=>(const AdmissionKey&) const = default;
};

inline constexpr std::string_view kDedicatedProfile = "dedicated";

// The sorted keys of one call, without duplicates. `browser_extension`: the person's browser is
// reached through the extension, which drives the screen the person sees.
std::vector<AdmissionKey> admission_keys(bool browser_extension, const tools::ToolSpec& spec,
                                         const protocol::Permissions& grant);

}  // namespace kovra::runtime::services

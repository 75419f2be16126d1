#pragma once
// The page surfaces of a Studio: contract 1 has one, the main surface, with its start page and the
// places the desktop app may show it.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::studio_contract {

// Where a surface is shown: beside the conversation, in the main content area, in its own window.
enum class SurfaceMode : std::uint8_t { panel, window, detached };

std::string_view surface_mode_name(SurfaceMode mode);

struct Surface {
  std::string entry;               // package path of the HTML start page
  std::vector<SurfaceMode> modes;  // declared order
  SurfaceMode default_mode = SurfaceMode::panel;  // JSON `default`

  static Result<Surface> from_value(const json::Value& value);
  static Result<Surface> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioSurface
  bool operator==(const Surface&) const = default;
};

struct Surfaces {
  Surface main;

  static Result<Surfaces> from_value(const json::Value& value);
  static Result<Surfaces> from_json_text(std::string_view text);
  void write_json(std::string& out) const;
  static json::Value json_schema();  // definition StudioSurfaces
  bool operator==(const Surfaces&) const = default;
};

// Definition StudioSurfaceMode.
json::Value surface_mode_schema();

}  // namespace kovra::studio_contract

#pragma once
// The params records of the Studio methods that the runtime serves.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"

namespace kovra::runtime::protocol {

// Where a Studio opens.
enum class StudioSurfaceMode : std::uint8_t { panel, window, detached };
inline constexpr std::array<std::string_view, 3> kStudioSurfaceModeNames = {"panel", "window", "detached"};
inline std::span<const std::string_view> enum_names(StudioSurfaceMode) { return kStudioSurfaceModeNames; }

// The desktop app's language.
enum class StudioLocale : std::uint8_t { vi, en };
inline constexpr std::array<std::string_view, 2> kStudioLocaleNames = {"vi", "en"};
inline std::span<const std::string_view> enum_names(StudioLocale) { return kStudioLocaleNames; }

// The desktop app's theme.
enum class StudioTheme : std::uint8_t { light, dark };
inline constexpr std::array<std::string_view, 2> kStudioThemeNames = {"light", "dark"};
inline std::span<const std::string_view> enum_names(StudioTheme) { return kStudioThemeNames; }

// The params of the methods that take no input: any member is refused.
struct Empty {
  bool operator==(const Empty&) const = default;
};

struct StudioIdParams {
  std::string id;

  bool operator==(const StudioIdParams&) const = default;
};

struct StudioUninstallParams {
  std::string id;
  bool keep_data = false;

  bool operator==(const StudioUninstallParams&) const = default;
};

struct StudioRestoreParams {
  std::string id;
  std::string backup;

  bool operator==(const StudioRestoreParams&) const = default;
};

struct StudioDeveloperParams {
  bool enabled = false;

  bool operator==(const StudioDeveloperParams&) const = default;
};

struct StudioFolderParams {
  std::string id;
  std::string key;

  bool operator==(const StudioFolderParams&) const = default;
};

struct StudioTrustParams {
  std::string id;
  bool trusted = false;

  bool operator==(const StudioTrustParams&) const = default;
};

// How the desktop app shows and uses a Studio; kept in this form.
struct StudioDesktopSettings {
  std::optional<StudioSurfaceMode> mode;
  std::optional<bool> context;

  bool operator==(const StudioDesktopSettings&) const = default;
};

struct StudioSettingsSet {
  std::string id;
  std::optional<json::Value> values;
  std::optional<StudioDesktopSettings> desktop;

  bool operator==(const StudioSettingsSet&) const = default;
};

struct StudioGithubResolve {
  std::string repository;
  std::optional<std::string> ref;

  bool operator==(const StudioGithubResolve&) const = default;
};

struct StudioPlanInstall {
  std::string plan;

  bool operator==(const StudioPlanInstall&) const = default;
};

struct StudioConnectionParams {
  std::string id;
  std::string key;
  std::optional<std::string> secret;

  bool operator==(const StudioConnectionParams&) const = default;
};

struct StudioConnectionAuthorize {
  std::string id;
  std::string key;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;

  bool operator==(const StudioConnectionAuthorize&) const = default;
};

struct StudioDraftParams {
  std::string project_id;

  bool operator==(const StudioDraftParams&) const = default;
};

struct StudioVersionRestoreParams {
  std::string id;
  // Signed: the decoder refuses only fractions and values beyond the signed range; the request
  // check holds the minimum of 1.
  std::int64_t seq = 0;

  bool operator==(const StudioVersionRestoreParams&) const = default;
};

// The language and theme the desktop app shows; kept in this form.
struct StudioEnvironment {
  StudioLocale locale;
  StudioTheme theme;

  bool operator==(const StudioEnvironment&) const = default;
};

}  // namespace kovra::runtime::protocol

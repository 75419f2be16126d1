#pragma once
// The params of the Studio host methods: what only main knows about Studios (files and folders the
// person chose in its dialogs, what a Studio page shows and selects, actions a page runs, a new
// draft, and the answer to an offscreen preview the runtime asked main to render).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"

namespace kovra::runtime::host_contract {

// `studio.draft.create`: a project folder `name` in `parent`, made from the template.
struct StudioDraftCreate {
  std::string client_request_id;
  std::string name;
  std::string parent;

  static Result<StudioDraftCreate> from_value(const json::Value& params);
};

// `studio.core.invoke`: an action of a Studio's own interface, relayed from the page of install
// `id`. The person acts directly, so there is no review; a preview page runs only read actions.
struct StudioInvoke {
  std::string id;
  std::string action;
  json::Value arguments;
  bool preview = false;

  static Result<StudioInvoke> from_value(const json::Value& params);
};

// Identifiers and a label of what the person selected, never the data itself.
struct StudioSelection {
  std::string kind;
  std::string id;
  std::string label;
};

// `studio.context.set`: no selection clears the install's entry.
struct StudioContextSet {
  std::string id;
  std::optional<StudioSelection> context;

  static Result<StudioContextSet> from_value(const json::Value& params);
};

// `studio.page.set`: a core with an open page keeps running.
struct StudioPage {
  std::string id;
  bool open = false;

  static Result<StudioPage> from_value(const json::Value& params);
};

// `studio.folder.grant`: the folder the person picked for a folder the Studio's manifest declares.
struct StudioFolderGrant {
  std::string id;
  std::string key;
  std::string path;

  static Result<StudioFolderGrant> from_value(const json::Value& params);
};

// `studio.package.install` and `studio.package.inspect`: a package file chosen in main's dialog.
struct StudioInstall {
  std::string path;

  static Result<StudioInstall> from_value(const json::Value& params);
};

// `studio.package.resolve` and `studio.package.export`: one installed Studio.
struct StudioRef {
  std::string id;

  static Result<StudioRef> from_value(const json::Value& params);
};

enum class StudioConsoleLevel : std::uint8_t { warning, error };
inline constexpr std::array<std::string_view, 2> kStudioConsoleLevelNames = {"warning", "error"};
inline std::span<const std::string_view> enum_names(StudioConsoleLevel) { return kStudioConsoleLevelNames; }

// A warning or error of a Studio page's console, or an uncaught error.
struct StudioConsoleLine {
  StudioConsoleLevel level = StudioConsoleLevel::warning;
  std::string message;
  std::optional<std::string> source;
  std::optional<std::uint32_t> line;
};

// `studio.preview.resolve`: the page rendered offscreen as an image, with what its console said.
struct StudioPreviewResolve {
  std::string nonce;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> content_type;
  std::optional<std::string> image_base64;
  std::optional<bool> loaded;
  std::vector<StudioConsoleLine> console;

  static Result<StudioPreviewResolve> from_value(const json::Value& params);
};

// `studio.environment.set`: the language and theme Studio pages are shown with, kept in the form
// the desktop protocol's Studio settings use.
using StudioEnvironment = protocol::StudioEnvironment;
Result<StudioEnvironment> read_studio_environment(const json::Value& params);

}  // namespace kovra::runtime::host_contract

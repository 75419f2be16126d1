// The starter template of a Studio draft.

#include "kovra/runtime/drafts/draft_template.hpp"

#include <sys/stat.h>

#include <array>

#include "draft_files.hpp"
#include "kovra/embedded/kovra_runtime_drafts.hpp"
#include "kovra/runtime/drafts/studio_json.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;
namespace starter = kovra::embedded::kovra_runtime_drafts;

// Fills a new draft's folder with starter files and a manifest. `write_template` leaves a folder
// that has a manifest alone; otherwise it writes the files of `kTemplateFiles` one by one and the
// manifest after them. That order makes the manifest the mark of a finished template: a run that
// stops halfway is repeated by the next call, which replaces the files already there. The studio's
// name goes into the page escaped and into the manifest as a JSON string.
constexpr std::string_view kNamePlaceholder = "{{name}}";
constexpr std::string_view kPagePath = "ui/index.html";

struct TemplateFile {
  // Relative to the draft's folder; `write_beneath` makes the folders on the way.
  std::string_view path;
  const std::string_view* content;
};

// The files in the order they are written; studio.json follows them.
const std::array<TemplateFile, 6> kTemplateFiles = {{
    {"core/index.ts", &starter::starter_core_index_ts},
    {"migrations/0001_items.sql", &starter::starter_0001_items_sql},
    {kPagePath, &starter::starter_index_html},
    {"ui/app.js", &starter::starter_app_js},
    {"ui/style.css", &starter::starter_style_css},
    {".gitignore", &starter::starter_gitignore},
}};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text. Otherwise replacing "&" with "&amp;" would find
  // its own "&" again and never end. `from` must not be empty, as an empty text is found at every
  // position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string page_with_name(std::string_view name) {
  std::string page(starter::starter_index_html);
  replace_all(page, kNamePlaceholder, escape_html(name));
  return page;
}

Result<void> write_template_file(const fs::path& folder, const TemplateFile& file, std::string_view name) {
  if (!(folder / std::string(file.path)).has_parent_path())
    return Error::coded("studio_template_path_invalid", "template path");
  // Only the page takes the name; the other files are written exactly as embedded.
  if (file.path == kPagePath) return write_beneath(folder, file.path, page_with_name(name));
  return write_beneath(folder, file.path, *file.content);
}

}  // namespace

// Appends the first 12 hex digits of the project id, in lower case, to the prefix and skips other
// characters: "AB12-cd34-EF56-7890" gives "ab12cd34ef56". An id with fewer digits gives a shorter
// result, and one with none gives the bare prefix.
std::string draft_id(std::string_view project_id) {
  std::string out(kDraftIdPrefix);
  std::size_t digits = 0;
  for (const char c : project_id) {
    if (digits == 12) break;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) continue;
    out += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    ++digits;
  }
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out(text);
  // The ampersand has to go first; done last, it would turn the "&lt;" made for "<" into
  // "&amp;lt;". Single quotes stay as they are, so the result fits element text and attributes in
  // double quotes.
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

// The page entry, the core's source and the migrations folder name files that `kTemplateFiles`
// writes, so a path changed in one place has to change in the other. The name is given in the one
// locale passed in, which is also the only one listed.
json::Value starter_manifest(std::string_view studio_id, std::string_view name, std::string_view locale) {
  json::Object surface{{"entry", "ui/index.html"}, {"modes", json::Array{"panel", "window"}}, {"default", "panel"}};
  json::Object store{{"key", "main"}, {"kind", "sqlite"}, {"migrations", "migrations"}};
  json::Object manifest;
  manifest["contract"] = 1;
  manifest["id"] = studio_id;
  manifest["name"] = json::Object{{locale, name}};
  manifest["version"] = "1.0.0";
  manifest["locales"] = json::Array{json::Value(locale)};
  manifest["surfaces"] = json::Object{{"main", std::move(surface)}};
  manifest["core"] = json::Object{
      {"kind", "worker"}, {"source", "core/index.ts"}, {"entry", "core/core.js"}, {"protocol", "mcp-stdio"}};
  manifest["actions"] = "core";
  manifest["stores"] = json::Array{std::move(store)};
  return manifest;
}

Result<void> write_template(const fs::path& folder, std::string_view studio_id, std::string_view name,
                            std::string_view locale) {
  // Any entry by that name counts, a folder or a link too; a failure to ask is no answer, so the
  // writing goes on.
  struct stat seen {};
  // For a folder that already has a manifest the call succeeds without using the id, name or
  // locale given.
  if (::lstat((folder / std::string(kManifestFile)).c_str(), &seen) == 0) return ok();
  for (const auto& file : kTemplateFiles) KOVRA_TRY_VOID(write_template_file(folder, file, name));
  const json::Value manifest = starter_manifest(studio_id, name, locale);
  // The manifest is parsed before it is written: an id, name or locale that the reader refuses
  // gives an error here and leaves no manifest behind, so a later call can try again.
  KOVRA_TRY_VOID(studio_package::parse_manifest(json::to_string(manifest)));
  return write_json_pretty(folder, manifest);
}

}  // namespace kovra::runtime::drafts

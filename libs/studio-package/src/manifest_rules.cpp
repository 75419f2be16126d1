// The manifest rules, in their fixed order.

#include "kovra/studio_package/manifest_rules.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <variant>

#include "kovra/base/ascii.hpp"
#include "kovra/studio_contract/connections.hpp"
#include "kovra/studio_contract/core.hpp"
#include "kovra/studio_contract/icons.hpp"
#include "kovra/studio_contract/migrations.hpp"
#include "kovra/studio_contract/settings.hpp"
#include "kovra/studio_package/package_errors.hpp"

namespace kovra::studio_package {
namespace {

namespace contract = studio_contract;
using Files = std::map<std::string, std::string>;

// Parameters of the authorization request that Kovra itself sets.
constexpr std::array<std::string_view, 8> kReservedParams = {
    "redirect_uri", "scope", "state", "client_id", "response_type", "client_secret", "code_challenge",
    "code_challenge_method"};
// Headers the HTTP layer owns; a secret in one would be dropped or would break the request.
constexpr std::array<std::string_view, 6> kReservedHeaders = {
    "host", "cookie", "upgrade", "connection", "content-length", "transfer-encoding"};

// Only the keys matter here. pack_folder passes the digests it has just computed and
// unpack_package passes the record's list, so a rule can ask whether a path is listed, but a value
// is a digest and not the file's content.
bool has(const Files& files, std::string_view path) { return files.find(std::string(path)) != files.end(); }

// The size test must come first: with a `text` shorter than `tail` the unsigned subtraction would
// wrap and `substr` would throw. The comparison is by bytes, so ".HTML" does not end with ".html".
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Inserts `key`; false when it was there already.
bool first_time(std::set<std::string>& seen, const std::string& key) { return seen.insert(key).second; }

Result<void> check_surface(const contract::Surface& main, const Files& files) {
  const auto& modes = main.modes;
  // An empty mode list is refused here too, since no default can be found in it.
  if (std::find(modes.begin(), modes.end(), main.default_mode) == modes.end()) {
    return refused("Chế độ mặc định của bề mặt chính phải nằm trong danh sách chế độ.");
  }
  if (!has(files, main.entry)) return refused("Không có trang mở đầu " + main.entry + " trong gói.");
  if (!ends_with(main.entry, ".html") && !ends_with(main.entry, ".htm")) {
    return refused("Trang mở đầu phải là file HTML.");
  }
  return ok();
}

// An icon is optional, but a declared one must be listed and have a name that `icon_mime` knows.
// Its bytes are not seen here: hash_files and extract pass them to `icon_data_url`.
Result<void> check_icon(const std::optional<std::string>& icon, const Files& files) {
  if (!icon) return ok();
  if (!has(files, *icon)) return refused("Không có biểu tượng " + *icon + " trong gói.");
  if (!contract::icon_mime(*icon)) return refused("Biểu tượng phải là PNG, WebP hoặc SVG.");
  return ok();
}

Result<void> check_core_actions(const contract::StudioManifest& manifest) {
  // Both present or both absent passes. A core without `actions` gives true == false and is
  // refused, and so is `actions` without a core.
  if (manifest.core.has_value() == manifest.actions.has_value()) return ok();
  return refused(
      "Studio có lõi phải khai `\"actions\": \"core\"`, và chỉ Studio có lõi mới khai `actions`.");
}

Result<void> check_stores(const contract::StudioManifest& manifest, const Files& files) {
  std::set<std::string> seen;
  for (const auto& store : manifest.stores) {
    // Keys are compared across both kinds of store, so a folder store and a store of another kind
    // may not share one.
    if (!first_time(seen, store.key)) return refused("Kho " + store.key + " được khai hai lần.");
    if (store.kind == contract::StudioStoreKind::folder) {
      if (store.migrations) return refused("Kho thư mục " + store.key + " không có migration.");
      continue;
    }
    // What the migrations contain is not used here; reading them serves to refuse the manifest
    // when `read_migrations` fails.
    if (store.migrations) KOVRA_TRY_VOID(contract::read_migrations(files, *store.migrations));
  }
  // Tested after the loop, so a fault in a single store is reported before the lack of a core.
  // check_folders and check_connections keep the same order.
  if (!manifest.stores.empty() && !manifest.core) {
    return refused("Studio có kho dữ liệu phải có lõi: chỉ lõi ghi vào kho.");
  }
  return ok();
}

Result<void> check_folders(const contract::StudioManifest& manifest) {
  std::set<std::string> seen;
  for (const auto& folder : manifest.permissions.folders) {
    if (!first_time(seen, folder.key)) return refused("Thư mục " + folder.key + " được khai hai lần.");
  }
  // A Studio that asks for no folder needs no core on this account; one folder is enough to
  // require it.
  if (!manifest.permissions.folders.empty() && !manifest.core) {
    return refused("Studio xin thư mục phải có lõi: chỉ lõi đọc ghi thư mục.");
  }
  return ok();
}

Result<void> check_oauth(const std::string& key, const contract::ConnectionDecl::Oauth2& oauth) {
  const bool is_public = oauth.client == contract::StudioOauthClient::public_app;
  // The two sides must agree. A public app without a `client_id` gives true != false, any other
  // client that declares one gives false != true, and both are refused with the same sentence.
  if (is_public != oauth.client_id.has_value()) {
    return refused("Kết nối " + key +
                   ": ứng dụng công khai (client: public) cần client_id; ứng dụng của người dùng (client: user) "
                   "không khai client_id.");
  }
  // The map holds its names in ascending byte order, the order they are reported in.
  for (const auto& [param, value] : oauth.authorization_params) {
    // Parameter names are compared exactly as written, without folding case, unlike the header
    // names in check_injection.
    if (std::find(kReservedParams.begin(), kReservedParams.end(), param) != kReservedParams.end()) {
      return refused("Kết nối " + key + ": tham số " + param + " do Kovra đặt.");
    }
  }
  return ok();
}

Result<void> check_injection(const contract::ConnectionDecl& connection) {
  // The target is a variant and only its header form can clash with a reserved header, so any
  // other form passes at once.
  const auto target = contract::inject_target(connection);
  const auto* header = std::get_if<contract::Inject::Header>(&target.value);
  if (header == nullptr) return ok();
  // HTTP header names ignore case and the reserved list is in lower case, so "Host" has to become
  // "host" before the search. The refusal still shows the name as the manifest spells it.
  const std::string lowered = ascii::to_lower(header->name);
  if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), lowered) == kReservedHeaders.end()) return ok();
  return refused("Kết nối " + connection.key() + " không gắn khoá vào header " + header->name + " được.");
}

Result<void> check_connections(const contract::StudioManifest& manifest) {
  std::set<std::string> seen;
  for (const auto& connection : manifest.connections) {
    const std::string& key = connection.key();
    if (!first_time(seen, key)) return refused("Kết nối " + key + " được khai hai lần.");
    for (const auto& host : connection.hosts()) {
      // One host that is not public refuses the whole manifest, even when the connection's other
      // hosts pass.
      if (!contract::is_public_host(host)) {
        return refused("Kết nối " + key + ": " + host +
                       " phải là một tên miền công khai, không phải địa chỉ IP hay tên nội bộ.");
      }
    }
    // Only OAuth connections have a client and authorization parameters to check; the header rule
    // below applies to every kind.
    if (const auto* oauth = std::get_if<contract::ConnectionDecl::Oauth2>(&connection.value)) {
      KOVRA_TRY_VOID(check_oauth(key, *oauth));
    }
    KOVRA_TRY_VOID(check_injection(connection));
  }
  if (!manifest.connections.empty() && !manifest.core) {
    return refused("Studio khai kết nối phải có lõi: chỉ lõi gọi dịch vụ ngoài.");
  }
  return ok();
}

Result<void> check_skills(const contract::StudioManifest& manifest, const Files& files) {
  std::set<std::string> seen;
  for (const auto& skill : manifest.skills) {
    // A skill is declared by its folder path, and the folder counts as present when its SKILL.md
    // is listed.
    if (!has(files, skill + "/SKILL.md")) return refused("Không có " + skill + "/SKILL.md trong gói.");
    const auto slash = skill.rfind('/');
    // The name is the last segment: "skills/notes" has its slash at 6 and gives "notes", while a
    // path with no slash is the name itself. So "a/notes" and "b/notes" collide although their
    // paths differ.
    const std::string name = slash == std::string::npos ? skill : skill.substr(slash + 1);
    if (!first_time(seen, name)) return refused("Hai skill cùng tên thư mục " + name + ".");
  }
  return ok();
}

Result<void> check_worker_core(const contract::StudioCore& core, const Files& files) {
  // `source` may be left out. The refusal below can read `*core.source` only because the condition
  // begins by testing that it is set.
  if (core.source && (!ends_with(*core.source, ".ts") || !has(files, *core.source))) {
    return refused("Không có mã nguồn lõi " + *core.source + " (.ts) trong gói.");
  }
  // A worker core is one built file for all platforms, so an entry with the platform placeholder
  // is refused along with one that is not a .js file. The form is judged before presence, so a
  // wrong kind of entry gets the hint about its form and not a missing-file message.
  if (core.entry.find(contract::kPlatformTemplate) != std::string::npos || core.entry.size() < 3 ||
      !ends_with(core.entry, ".js")) {
    return refused("Lõi worker trỏ tới tệp JavaScript đã dựng, ví dụ core/core.js.");
  }
  if (!has(files, core.entry)) {
    return refused("Không có " + core.entry + " trong gói: hãy dựng lõi trước khi đóng gói.");
  }
  return ok();
}

Result<void> check_native_core(const contract::StudioCore& core, const Files& files) {
  if (core.source) return refused("Chỉ lõi worker mới có source; lõi native là tệp chạy đã biên dịch.");
  // The placeholder is required because `entry_for` is asked below for one path per platform key.
  if (core.entry.find(contract::kPlatformTemplate) == std::string::npos) {
    return refused("Lõi native phải có {os}-{arch} trong entry, ví dụ core/{os}-{arch}/ten-loi.");
  }
  // One listed platform is enough, and the search stops at the first. A package built for a single
  // platform therefore passes, and this rule does not report the platforms it lacks.
  for (const auto key : contract::kPlatformKeys) {
    if (has(files, core.entry_for(key))) return ok();
  }
  return refused("Không có file chạy của lõi " + core.entry + " cho nền tảng nào trong gói.");
}

Result<void> check_core(const std::optional<contract::StudioCore>& core, const Files& files) {
  if (!core) return ok();
  // Any kind other than worker is held to the native rules, so a new kind needs its own branch
  // here.
  if (core->kind == contract::StudioCoreKind::worker) return check_worker_core(*core, files);
  return check_native_core(*core, files);
}

}  // namespace

// The first failing rule ends the check, so the order decides which sentence is shown for a
// manifest with several faults. Packing and unpacking both run it, which holds a package to the
// same rules when it is made and when it is read.
Result<void> validate_manifest(const contract::StudioManifest& manifest, const Files& files) {
  KOVRA_TRY_VOID(check_surface(manifest.surfaces.main, files));
  KOVRA_TRY_VOID(check_icon(manifest.icon, files));
  KOVRA_TRY_VOID(check_core_actions(manifest));
  KOVRA_TRY_VOID(check_stores(manifest, files));
  KOVRA_TRY_VOID(contract::validate_setting_declarations(manifest));
  KOVRA_TRY_VOID(check_folders(manifest));
  KOVRA_TRY_VOID(check_connections(manifest));
  KOVRA_TRY_VOID(check_skills(manifest, files));
  return check_core(manifest.core, files);
}

}  // namespace kovra::studio_package

// The route table and its lookup by length group.

#include "kovra/runtime/studios/studio_methods.hpp"

#include <array>
#include <cstddef>

namespace kovra::runtime::studios {
namespace {

constexpr StudioMethod kMethods[] = {
    {"studio.github.resolve", Params::github_resolve},
    {"studio.plan.install", Params::plan_install},
    {"studio.github.check", Params::id},
    {"studio.package.export", Params::ref, true},
    {"studio.connection.authorize", Params::connection_authorize},
    {"studio.connection.complete", Params::connection},
    {"studio.connection.set", Params::connection},
    {"studio.connection.clear", Params::connection},
    {"studio.preview.resolve", Params::preview_resolve, true},
    {"studio.draft.create", Params::draft_create, true},
    {"studio.drafts", Params::empty},
    {"studio.draft.publish", Params::draft},
    {"studio.versions", Params::id},
    {"studio.version.restore", Params::version_restore},
    {"studio.folder.grant", Params::folder_grant, true},
    {"studio.folder.revoke", Params::folder},
    {"studio.trust.set", Params::trust},
    {"studio.page.set", Params::page, true},
    {"studio.settings.get", Params::id},
    {"studio.settings.set", Params::settings_set},
    {"studio.environment.set", Params::environment, true},
    {"studio.list", Params::empty},
    {"studio.uninstall", Params::uninstall},
    {"studio.backups", Params::id},
    {"studio.backup.create", Params::id},
    {"studio.backup.restore", Params::restore},
    {"studio.developer.set", Params::developer},
    {"studio.tools", Params::id},
    {"studio.package.install", Params::install, true},
    {"studio.package.inspect", Params::install, true},
    {"studio.package.resolve", Params::ref, true},
    {"studio.core.invoke", Params::invoke, true},
    {"studio.context.set", Params::context_set, true},
};
constexpr std::size_t kMethodCount = std::size(kMethods);
static_assert(kMethodCount == 33);

constexpr std::size_t kShortest = 11;
constexpr std::size_t kLongest = 27;
constexpr std::size_t kGroupWidth = 6;

// For each length, the indexes of the rows of that length, in table order.
struct Group {
  std::array<std::uint8_t, kGroupWidth> rows{};
  std::size_t count = 0;
};

constexpr std::array<Group, kLongest - kShortest + 1> kGroups = [] {
  std::array<Group, kLongest - kShortest + 1> groups{};
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    Group& group = groups[kMethods[i].name.size() - kShortest];
    group.rows[group.count++] = static_cast<std::uint8_t>(i);
  }
  return groups;
}();

}  // namespace

std::span<const StudioMethod> studio_methods() { return kMethods; }

const StudioMethod* find_studio_method(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  const Group& group = kGroups[name.size() - kShortest];
  for (std::size_t i = 0; i < group.count; ++i) {
    const StudioMethod& method = kMethods[group.rows[i]];
    if (method.name == name) return &method;
  }
  return nullptr;
}

}  // namespace kovra::runtime::studios

// The method names of the desktop wire, kept sorted for lookup.

#include "kovra/runtime/rpc/method_catalog.hpp"

#include <algorithm>
#include <array>

namespace kovra::runtime::rpc {
namespace {

// Holds two fixed tables of method names and answers whether a given name belongs to one of them.
// The protocol table is binary-searched in place, so a new entry has to go in at its byte-order
// position: `studio.backup.create` comes before `studio.backups` because `.` sorts below `s`. The
// host table keeps a different order for callers that list it, and its lookups go through a copy
// sorted on first use. The large-params check uses neither table and compares against two literal
// names.
constexpr std::array<std::string_view, 147> kProtocol = {
    "account.bootstrap", "account.business", "account.claim", "account.login", "account.logout",
    "account.onboarding", "account.status", "agent.stop", "appearance.export", "appearance.get",
    "appearance.import", "appearance.update", "approval.forget", "approval.remembered", "approval.resolve",
    "attachments.choose", "attachments.resolve", "attachments.thumbnail", "bootstrap", "browser.connect",
    "browser.disconnect", "browser.observe", "capabilities.save", "cloud.request", "cloud.website.bounds",
    "cloud.website.navigate", "cloud.workspace", "control.stop", "control.stop_shortcut",
    "conversation.compact", "conversation.delete", "conversation.execution", "conversation.fork",
    "conversation.get", "conversation.list", "conversation.page", "conversation.resource.get",
    "conversation.resource.save", "conversation.results", "conversation.submission.cancel",
    "conversation.submission.get", "conversation.submission.outbox", "conversation.submission.retry",
    "conversation.submit", "conversation.update", "credential.delete", "credential.save", "credential.status",
    "device.approval.resolve", "events.list", "file.exists", "file.open", "github.account",
    "github.account.clear", "github.account.machine", "github.account.set", "mcp.add", "mcp.authenticate",
    "mcp.choose", "mcp.connect", "mcp.detail", "mcp.enable", "mcp.get", "mcp.list", "mcp.marketplace",
    "mcp.remove", "mcp.update", "native.connect", "native.disconnect", "native.observe", "native.status",
    "process.list", "process.log", "process.stop", "project.archive", "project.choose", "project.create",
    "project.get", "project.list", "project.open", "project.relocate", "project.update",
    "provider.capabilities", "provider.models", "remote.admit", "remote.configuration", "remote.configure",
    "remote.control", "remote.finish", "remote.lookup", "remote.mutate", "remote.outbox", "remote.reconcile",
    "remote.validate", "result.reveal", "run.cancel", "run.grant", "run.input", "run.lookup", "run.model",
    "run.resume", "run.start", "settings.save", "skill.cancel", "skill.choose", "skill.enable", "skill.get",
    "skill.git.inspect", "skill.git.install", "skill.import", "skill.list", "skill.operation", "skill.remove",
    "skill.trust", "skill.trust.status", "skill.update", "studio.backup.create", "studio.backup.restore",
    "studio.backups", "studio.connection.authorize", "studio.connection.clear", "studio.connection.complete",
    "studio.connection.set", "studio.create", "studio.developer.set", "studio.draft.publish", "studio.drafts",
    "studio.environment", "studio.export", "studio.folder.choose", "studio.folder.revoke",
    "studio.github.check", "studio.github.resolve", "studio.install", "studio.list", "studio.plan.install",
    "studio.settings.get", "studio.settings.set", "studio.surface.attach", "studio.surface.close",
    "studio.surface.detach", "studio.surface.place", "studio.tools", "studio.trust.set", "studio.uninstall",
    "studio.version.restore", "studio.versions",
};

// In the host contract's order.
constexpr std::array<std::string_view, 44> kHost = {
    "account.session", "attachment.recorded", "updates.guard", "device.revoke", "device.tools.approve",
    "device.tools.bind", "device.tools.cancel", "device.tools.configure", "device.tools.execute",
    "device.tools.reconcile", "device.tools.release", "device.tools.revoke", "device.tools.status",
    "device.tools.suspend", "host.call.resolve", "managed.session", "skills.system", "mcp.secret.resolve",
    "remote.drafts.import", "remote.host.close", "remote.host.detach", "remote.host.disable",
    "remote.host.enable", "remote.host.restore", "remote.host.status", "remote.host.stop",
    "remote.host.tools", "remote.link", "resources.backfill", "run.stop_and_wait", "runtime.init",
    "studio.context.set", "studio.draft.create", "studio.preview.resolve", "studio.environment.set",
    "studio.page.set", "studio.folder.grant", "studio.core.invoke", "studio.package.install",
    "studio.package.inspect", "studio.package.resolve", "studio.package.export", "submission.remote.bind",
    "submission.remote.get",
};

// Binary search needs sorted input, and `kHost` is not sorted: `updates.guard` stands before
// `device.revoke`. The static is initialised on the first call, with concurrent first callers
// waiting for it, and lives until the program ends, so the returned reference stays valid between
// lookups.
const std::array<std::string_view, kHost.size()>& sorted_host() {
  static const auto sorted = [] {
    // `kHost` is constexpr and can't be sorted in place; the copy also leaves the order that
    // `host_methods` exposes untouched.
    auto copy = kHost;
    std::sort(copy.begin(), copy.end());
    return copy;
  }();
  return sorted;
}

}  // namespace

// The span views an array with static storage, so the caller owns nothing and may keep it.
std::span<const std::string_view> protocol_methods() { return kProtocol; }
// Gives the contract's order, so a caller must not binary-search this span.
std::span<const std::string_view> host_methods() { return kHost; }

bool is_protocol_method(std::string_view method) {
  // Matches the whole name, byte for byte: `studio` alone is not found, although many entries
  // start with it. The array length has to grow with the entries, because a length above their
  // number would leave empty names at the end and break the sort order.
  return std::binary_search(kProtocol.begin(), kProtocol.end(), method);
}

bool is_host_method(std::string_view method) {
  const auto& sorted = sorted_host();
  return std::binary_search(sorted.begin(), sorted.end(), method);
}

bool allows_large_params(std::string_view method) {
  // Both names are also in `kHost`. This gives only the answer; the size limit itself is not
  // applied here. Renaming either method in the table means renaming it here too, or its lines
  // fall back to the ordinary limit.
  return method == "skills.system" || method == "studio.preview.resolve";
}

}  // namespace kovra::runtime::rpc

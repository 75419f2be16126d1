// Begin/finish pairs of the catalog and the views runs and requests take of it.

#include "kovra/tools_mcp/catalog.hpp"

#include <unordered_map>
#include <unordered_set>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::tools_mcp {

// Holds at most one live binding per connection id and splits slow work into begin and finish
// halves: begin snapshots what the work needs, and finish stores the outcome only if nothing
// replaced its target meanwhile. A connect is matched by identity and attempt id, a refresh by
// identity and session. A binding's cancel token marks it stale: closing it or beginning a refresh
// cancels the token, and a successful refresh installs a new one. Changes to the bindings raise
// generation_, which context() reports. Nothing here takes a lock, so callers must not run these
// methods concurrently.
Error preflight_refusal(std::string_view code) {
  return agent_core::invocation::RejectedBeforeDispatch{std::string(code), std::string(kPreflightReason), nullptr}
      .error();
}

// Copies handed out carry no validator; target() passes the live tool's validator separately.
CatalogTool public_copy(const CatalogTool& tool) {
  CatalogTool out = tool;
  out.validator.reset();
  return out;
}

Catalog::Catalog() : launcher_(std::make_shared<NativeProcessLauncher>()) {}

void Catalog::close_binding(ServerBinding& binding) {
  // The session first: a call that finds the binding stale then finds its connection ended too.
  if (binding.session) binding.session->cancel();
  binding.cancel.cancel();
}

// Clearing the attempts as well makes a connect still in flight fail as stale when it reaches
// finish_connect.
void Catalog::reset() {
  for (auto& [id, binding] : bindings_) close_binding(*binding);
  bindings_.clear();
  attempts_.clear();
  ++generation_;
}

// Setting the same identity again keeps the connections; a different one closes them all before it
// is stored.
void Catalog::set_identity(std::string identity) {
  if (identity == identity_) return;
  reset();
  identity_ = std::move(identity);
}

// Validation comes before the disconnect, so a refused config leaves the existing connection of
// that id untouched. An empty identity is refused.
Result<ConnectAttempt> Catalog::begin_connect(ConnectionConfig config) {
  KOVRA_TRY_VOID(validate_config(config));
  if (!config.enabled || identity_.empty()) return Error::coded(code::kConnectionInvalid);
  disconnect_now(config.id);
  ConnectAttempt attempt;
  attempt.identity = identity_;
  attempt.attempt_id = uuid::v4();
  // Overwrites the id of any earlier attempt, so only the latest attempt for a connection can
  // finish.
  attempts_[config.id] = attempt.attempt_id;
  attempt.trusted_annotations = trusted_servers_.count(config.id) > 0;
  attempt.config = std::move(config);
  attempt.launcher = launcher_;
  attempt.server_requests = server_requests_;
  return attempt;
}

// If attempts A and then B begin for one connection, attempts_ holds B's id: A finishing first is
// closed and answered with kBindingStale, while B's entry stays and B can still finish. Only the
// newcomer is closed on that path, never the binding in place.
Result<json::Value> Catalog::finish_connect(ConnectedServer server) {
  const std::string key = server.binding->config.id;
  auto attempt = attempts_.find(key);
  const bool current =
      server.identity == identity_ && attempt != attempts_.end() && attempt->second == server.attempt_id;
  if (!current) {
    close_binding(*server.binding);
    return Error::coded(code::kBindingStale);
  }
  attempts_.erase(attempt);
  if (auto old = bindings_.find(key); old != bindings_.end()) close_binding(*old->second);
  bindings_[key] = std::move(server.binding);
  ++generation_;
  return list();
}

// Also abandons an attempt in flight. The generation rises even when nothing was bound.
void Catalog::disconnect_now(const std::string& connection_id) {
  attempts_.erase(connection_id);
  if (auto it = bindings_.find(connection_id); it != bindings_.end()) {
    close_binding(*it->second);
    bindings_.erase(it);
  }
  ++generation_;
}

// True only when a binding was removed; an unknown id, a binding without a session or a session
// still open changes nothing.
bool Catalog::drop_ended(const std::string& connection_id) {
  auto it = bindings_.find(connection_id);
  if (it == bindings_.end() || !it->second->session || !it->second->session->closed()) return false;
  // An attempt in flight is a newer connection of the same server: it stays.
  close_binding(*it->second);
  bindings_.erase(it);
  ++generation_;
  return true;
}

// No list means every binding is considered, while an empty list names no tool and so yields no
// jobs. A binding already being refreshed is skipped, so two jobs never run for it at once.
std::vector<CatalogRefresh> Catalog::begin_refresh(const std::optional<std::vector<std::string>>& tool_ids) {
  std::vector<CatalogRefresh> jobs;
  std::unordered_set<std::string> wanted;
  if (tool_ids) wanted.insert(tool_ids->begin(), tool_ids->end());
  for (auto& [id, binding] : bindings_) {
    if (binding->refreshing) continue;
    if (tool_ids) {
      bool named = false;
      for (const auto& tool : binding->tools) named = named || wanted.count(tool.id) > 0;
      if (!named) continue;
    }
    // Asked last because taking the mark clears it: a binding skipped above keeps its mark for a
    // later refresh.
    if (!binding->events.take_tools_changed()) continue;
    binding->refreshing = true;
    // Targets handed out earlier share this token and see the cancellation. Until a refresh
    // succeeds, list() shows the binding as catalog_changed and available_tools() leaves it out.
    binding->cancel.cancel();
    ++generation_;
    jobs.push_back(CatalogRefresh{identity_, binding->config, binding->session, trusted_servers_.count(id) > 0});
  }
  return jobs;
}

// False means the job's binding is gone, has another session or belongs to another identity, and
// the outcome is discarded. A failed outcome is returned as the error and keeps the old tools and
// the cancelled token.
Result<bool> Catalog::finish_refresh(const CatalogRefresh& job, Result<std::vector<CatalogTool>> outcome) {
  auto it = bindings_.find(job.config.id);
  if (it == bindings_.end() || it->second->session != job.session || job.identity != identity_) return false;
  auto& binding = *it->second;
  binding.refreshing = false;
  if (!outcome) return std::move(outcome).error();
  binding.tools = std::move(*outcome);
  // A new token, since the cancelled one is still shared with targets of the old listing, which
  // must stay cancelled.
  binding.cancel = async::CancellationToken();
  ++generation_;
  return true;
}

json::Value Catalog::list() const {
  json::Array out;
  for (const auto& [id, binding] : bindings_) {
    json::Object entry;
    entry["id"] = binding->config.id;
    entry["name"] = binding->config.name;
    entry["revision"] = binding->config.revision;
    // The announcement covers the time before a refresh begins; the cancelled token covers the
    // time after begin_refresh has taken that announcement.
    const bool changed = binding->cancel.is_cancelled() || binding->events.tools_changed();
    entry["status"] = changed ? "catalog_changed" : "connected";
    entry["tool_count"] = binding->tools.size();
    json::Array tools;
    for (const auto& tool : binding->tools) {
      json::Object item;
      item["id"] = tool.id;
      item["name"] = tool.name;
      item["description"] = tool.description;
      tools.emplace_back(std::move(item));
    }
    entry["tools"] = std::move(tools);
    out.emplace_back(std::move(entry));
  }
  return out;
}

json::Value Catalog::context() const {
  json::Object out;
  out["identity"] = identity_;
  out["mcp_generation"] = generation_;
  return out;
}

// The pointer leads into the binding's own tool list, so it must not be kept across a refresh,
// reconnect or disconnect.
const CatalogTool* Catalog::find_tool(const std::string& id) const {
  for (const auto& [connection, binding] : bindings_) {
    for (const auto& tool : binding->tools) {
      if (tool.id == id) return &tool;
    }
  }
  return nullptr;
}

// All or nothing: one unknown id fails the whole selection. The result follows the order of `ids`,
// and an id given twice is copied twice.
Result<std::vector<CatalogTool>> Catalog::selected(const std::vector<std::string>& ids) const {
  if (ids.size() > kMaxSelectedTools) return Error::coded(code::kCatalogTooLarge);
  // First match in binding order, then tool order: one pass builds the index that keeps it.
  std::unordered_map<std::string, const CatalogTool*> index;
  for (const auto& [connection, binding] : bindings_) {
    for (const auto& tool : binding->tools) index.emplace(tool.id, &tool);
  }
  std::vector<CatalogTool> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = index.find(id);
    if (it == index.end()) return Error::coded(code::kBindingStale);
    out.push_back(public_copy(*it->second));
  }
  return out;
}

// Unlike selected(), skips unknown ids and changed bindings silently, follows catalog order and
// returns a tool once however often its id is repeated.
std::vector<CatalogTool> Catalog::available_tools(const std::vector<std::string>& ids) const {
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<CatalogTool> out;
  for (const auto& [connection, binding] : bindings_) {
    if (binding->cancel.is_cancelled() || binding->events.tools_changed()) continue;
    for (const auto& tool : binding->tools) {
      if (wanted.count(tool.id) > 0) out.push_back(public_copy(tool));
    }
  }
  return out;
}

Result<Target> Catalog::target(const CatalogTool& tool) const {
  if (tool.identity != identity_) return preflight_refusal(code::kIdentityChanged);
  auto it = bindings_.find(tool.connection_id);
  if (it == bindings_.end()) return preflight_refusal(code::kConnectionUnavailable);
  const auto& binding = *it->second;
  for (const auto& live : binding.tools) {
    // The fingerprint must match as well as the id, so a copy taken before the tool's definition
    // changed is refused as stale instead of reaching the new definition.
    if (live.id != tool.id || live.fingerprint != tool.fingerprint) continue;
    return Target{public_copy(live), binding.events, binding.session, live.validator, binding.cancel};
  }
  return preflight_refusal(code::kBindingStale);
}

}  // namespace kovra::tools_mcp

// The grant checks of runs that remote commands started or steer. Each check reads the
// configuration afresh, so switching hosting off or changing the grant takes effect at the very
// next check of every earlier command's run.

#include "kovra/runtime/store/remote_authority.hpp"

#include <algorithm>

#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/remote_configuration.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::remote {
namespace {

using protocol::Permissions;
using protocol::PermissionMode;
using protocol::ShellAccess;

using Refusal = std::optional<RemoteRefusal>;

// A refusal travels as a value inside a successful Result, so callers can tell a denied command
// from a query that failed; as_result later folds the two into one error.
Refusal refused(std::string_view code) { return RemoteRefusal{std::string(code)}; }

// Every asked entry is among the allowed ones (an empty ask always is).
bool listed_within(const std::vector<std::string>& asked, const std::vector<std::string>& allowed) {
  if (asked.empty()) return true;
  if (allowed.empty()) return false;
  return std::all_of(asked.begin(), asked.end(), [&](const std::string& item) {
    return std::find(allowed.begin(), allowed.end(), item) != allowed.end();
  });
}

// Each pair is (asked, granted), and only asked without granted fails. Asking for network under a
// grant with network off gives {true, false} and is refused; {false, true} passes, since asking
// for less is fine.
bool flags_within(const Permissions& a, const Permissions& g) {
  const std::pair<bool, bool> flags[] = {{a.desktop, g.desktop},
                                         {a.network, g.network},
                                         {a.temporary_input_source, g.temporary_input_source},
                                         {a.keep_preview, g.keep_preview}};
  return std::all_of(std::begin(flags), std::end(flags), [](const auto& f) { return !f.first || f.second; });
}

// Shell access has no ranking here: a disabled ask passes, and any other value must equal the
// grant's exactly. A workspace is likewise compared for equality, so an ask naming one fails when
// the grant names none or a different one.
bool scoped_within(const Permissions& a, const Permissions& g) {
  if (a.shell != ShellAccess::disabled && a.shell != g.shell) return false;
  if (a.workspace && (!g.workspace || *g.workspace != *a.workspace)) return false;
  return listed_within(a.origins, g.origins);
}

bool within(const Permissions& a, const Permissions& g) {
  // The comparison relies on PermissionMode's values rising from narrowest to widest, so
  // reordering the enum would change what a grant covers.
  if (static_cast<int>(a.mode) > static_cast<int>(g.mode)) return false;
  if (!flags_within(a, g)) return false;
  // A full_access grant skips the shell, workspace and origin checks, yet the flags above and the
  // tool list below still bind it.
  if (g.mode != PermissionMode::full_access && !scoped_within(a, g)) return false;
  return listed_within(a.mcp_tools, g.mcp_tools);
}

// check_permissions rejects an ask that carries attachments, so they are blanked before a
// comparison with a grant and matched separately by attachments_listed.
json::Value without_attachments(const json::Value& permissions) {
  json::Value copy = permissions;
  if (auto* o = copy.if_object()) (*o)["attachments"] = json::Array();
  return copy;
}

// Empty permissions mean the scope row exists with nothing recorded; grant_refusal then stops
// after the configuration checks.
struct Scope {
  std::int64_t grant_revision = 0;
  std::optional<std::string> permissions;
};

// The outer optional is empty when there is no row, which differs from a row whose permissions are
// NULL: grant_refusal refuses the first with remote_scope_missing but accepts the second.
Result<std::optional<Scope>> scope_of(sqlite::Database& db, std::string_view command_id) {
  KOVRA_TRY(
      auto stmt,
      detail::bound(db, "SELECT grant_revision, permissions FROM remote_run_scopes WHERE command_id=?1", command_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Scope>();
  return std::optional<Scope>(Scope{stmt.column_int64(0), detail::optional_text(stmt, 1)});
}

// Steps 2 to 5: the scope exists, hosting is on, the grant is the one the command was admitted
// under, and the ask stays within it.
Result<Refusal> configuration_refusal(sqlite::Database& db, const Scope& scope, const json::Value& bare_ask) {
  KOVRA_TRY(const json::Value stored, configuration(db));
  const auto& reply = stored.as_object();
  const auto* enabled = reply.if_contains("enabled");
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) return refused("remote_disabled");
  const auto* config = reply.at("configuration").if_object();
  const auto* revision = config != nullptr ? config->if_contains("grant_revision") : nullptr;
  // The revision must match exactly, whatever the new grant allows. A command admitted under
  // revision 3 is refused once the configuration says 4, even if the grant became wider. A payload
  // that is not an object, or has no integer revision, ends here too.
  if (revision == nullptr || !revision->is_int64() || revision->as_int64() != scope.grant_revision) {
    return refused("remote_grant_changed");
  }
  const auto* grant = config->if_contains("grant");
  // Any error from check_permissions counts as exceeded, including a grant that cannot be read or
  // validated, so a broken grant refuses rather than lets through.
  if (grant == nullptr || !check_permissions(bare_ask, *grant)) return refused("remote_grant_exceeded");
  return Refusal();
}

// Path and kind must both match, so a listed path asked for under another kind is not covered.
bool attachments_listed(const Permissions& asked, const Permissions& scope) {
  return std::all_of(asked.attachments.begin(), asked.attachments.end(), [&](const auto& wanted) {
    return std::any_of(scope.attachments.begin(), scope.attachments.end(),
                       [&](const auto& had) { return had.path == wanted.path && had.kind == wanted.kind; });
  });
}

// Steps 7 to 9: the ask stays within what the command's run first acted with.
Result<Refusal> scope_permissions_refusal(std::string_view stored, const json::Value& asked,
                                          const json::Value& bare_ask) {
  KOVRA_TRY(const json::Value scope_value, json::parse(stored));
  KOVRA_TRY(const Permissions scope, Permissions::from_value(scope_value));
  // A full_access scope needs no attachment listing, but the comparison of the remaining
  // permissions below still applies to it.
  if (scope.mode != PermissionMode::full_access) {
    KOVRA_TRY(const Permissions wanted, Permissions::from_value(asked));
    if (!attachments_listed(wanted, scope)) return refused("remote_input_grant_exceeded");
  }
  if (!check_permissions(bare_ask, without_attachments(scope_value))) return refused("remote_input_grant_exceeded");
  return Refusal();
}

// Takes the pointer from if_contains directly, so a missing member is simply not an identifier.
// The test covers length and alphabet: 36 characters, each a hyphen or a hex digit of either case.
bool is_identifier(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->as_string();
  return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<void> as_result(Result<Refusal> checked) {
  if (!checked) return checked.error();
  if (*checked) return refusal_error(**checked);
  return ok();
}

}  // namespace

// Both sides are validated and then compared in their effective form, and that form of the ask is
// returned, not the value passed in. Attachments are tested last, so an ask that also exceeds the
// grant reports remote_grant_exceeded.
Result<json::Value> check_permissions(const json::Value& asked, const json::Value& allowed) {
  KOVRA_TRY(const Permissions a_read, Permissions::from_value(asked));
  KOVRA_TRY(const Permissions g_read, Permissions::from_value(allowed));
  KOVRA_TRY_VOID(a_read.validate());
  KOVRA_TRY_VOID(g_read.validate());
  const Permissions a = a_read.effective();
  const Permissions g = g_read.effective();
  if (!within(a, g)) return Error::coded("remote_grant_exceeded");
  if (!a.attachments.empty()) return Error::coded("remote_attachment_requires_import");
  return a.to_value();
}

Result<std::optional<RemoteRefusal>> grant_refusal(sqlite::Database& db, std::string_view command_id,
                                                   const json::Value& asked) {
  KOVRA_TRY(const bool remote, detail::ask(db, "SELECT EXISTS(SELECT 1 FROM remote_receipts WHERE id=?1)", command_id));
  // An id without a receipt is not a remote command, so the grant does not apply to it.
  if (!remote) return Refusal();
  KOVRA_TRY(const auto scope, scope_of(db, command_id));
  if (!scope) return refused("remote_scope_missing");
  const json::Value bare_ask = without_attachments(asked);
  KOVRA_TRY(const Refusal configured, configuration_refusal(db, *scope, bare_ask));
  // Two cases leave here: a refusal from the configuration, or no refusal and no recorded
  // permissions to compare with. In the second, configured is empty and means accepted.
  if (configured || !scope->permissions) return configured;
  return scope_permissions_refusal(*scope->permissions, asked, bare_ask);
}

// Stricter than grant_refusal, because a remote command must already have recorded permissions.
Result<std::optional<RemoteRefusal>> scope_refusal(sqlite::Database& db, std::string_view command_id,
                                                   const json::Value& asked) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT s.permissions FROM remote_receipts r LEFT JOIN remote_run_scopes s "
                                     "ON s.command_id=r.id WHERE r.id=?1",
                                     command_id));
  KOVRA_TRY(const bool row, stmt.step());
  // The LEFT JOIN yields NULL both when the scope row is absent and when its permissions are NULL,
  // so one test covers both. A command without a receipt gives no row and falls through to
  // grant_refusal, which accepts it.
  if (row && stmt.column_is_null(0)) return refused("remote_input_scope_missing");
  // Lets go of the joined row's statement before grant_refusal runs its own queries on the same
  // connection.
  stmt = sqlite::Statement();
  return grant_refusal(db, command_id, asked);
}

Result<void> check_grant(sqlite::Database& db, std::string_view command_id, const json::Value& asked) {
  return as_result(grant_refusal(db, command_id, asked));
}

Result<void> check_command_scope(sqlite::Database& db, std::string_view command_id, const json::Value& asked) {
  return as_result(scope_refusal(db, command_id, asked));
}

// Gathers the remote command that started the run and those recorded as its sources. UNION drops
// duplicates, so a command that is both appears once; a run without remote commands gives an empty
// list.
Result<std::vector<std::string>> run_origin(sqlite::Database& db, std::string_view run_id) {
  return detail::texts(db,
                       "SELECT client_request_id FROM runs WHERE id=?1 AND client_request_id IN "
                       "(SELECT id FROM remote_receipts) UNION SELECT command_id FROM "
                       "remote_run_sources WHERE run_id=?1",
                       run_id);
}

// Every originating command must accept the ask, and the first refusal ends the loop. A run with
// no remote origin passes without a check.
Result<void> check_run_authority(sqlite::Database& db, std::string_view run_id, const json::Value& asked,
                                 const Collaborators& collaborators) {
  KOVRA_TRY(const auto commands, run_origin(db, run_id));
  for (const auto& command : commands) {
    KOVRA_TRY(const auto refusal, collaborators.check_command_scope(db, command, asked));
    if (refusal) return refusal_error(*refusal);
  }
  return ok();
}

Result<void> add_run_source(sqlite::Database& db, std::string_view source_run, std::string_view run_id,
                            const json::Value& asked, const Collaborators& collaborators) {
  // The join finds nothing if either run is missing, so that case is refused like two different
  // conversations.
  KOVRA_TRY(const bool same, detail::ask(db,
                                         "SELECT EXISTS(SELECT 1 FROM runs a JOIN runs b ON b.id=?2 WHERE a.id=?1 "
                                         "AND a.conversation_id=b.conversation_id)",
                                         source_run, run_id));
  if (!same) return Error::coded("remote_authority", kAuthorityConversation);
  KOVRA_TRY(const auto commands, run_origin(db, source_run));
  for (const auto& command : commands) {
    KOVRA_TRY(const auto refusal, collaborators.check_command_scope(db, command, asked));
    if (refusal) return refusal_error(*refusal);
    // Once recorded, these commands are part of run_origin for run_id, so check_run_authority
    // tests them there and a further add_run_source passes them on. Repeating a call adds nothing.
    // No transaction is opened here; undoing earlier rows after a later refusal is up to the
    // caller.
    KOVRA_TRY_VOID(detail::exec(db, "INSERT OR IGNORE INTO remote_run_sources(run_id, command_id) VALUES(?1, ?2)",
                                run_id, std::string_view(command)));
  }
  return ok();
}

Result<std::optional<std::string>> agent_stop_target(const json::Object& command) {
  const auto* payload = command.if_contains("payload");
  const auto* agent = payload != nullptr && payload->is_object() ? payload->as_object().if_contains("agent") : nullptr;
  // Without an agent the command is not aimed at one, so the identifiers are not examined.
  if (agent == nullptr || agent->is_null()) return std::optional<std::string>();
  if (!is_identifier(command.if_contains("conversation_id")) || !is_identifier(agent)) {
    return Error::coded("remote_identifier_invalid");
  }
  return std::optional<std::string>(std::string(agent->as_string()));
}

Result<std::optional<std::string>> check_agent_command(sqlite::Database& db, const json::Object& command) {
  KOVRA_TRY(auto agent, agent_stop_target(command));
  if (!agent) return agent;
  // The lookup cannot fail here: agent_stop_target returns an agent only after checking that
  // conversation_id is an identifier string.
  const std::string_view conversation = command.at("conversation_id").as_string();
  KOVRA_TRY(const bool child, detail::ask(db,
                                          "SELECT EXISTS(SELECT 1 FROM agent_links WHERE child_session=?1 AND "
                                          "parent_session=?2)",
                                          std::string_view(*agent), conversation));
  // An agent linked to another conversation gets the same answer as one that does not exist.
  if (!child) return Error::coded("remote_agent_not_found");
  return agent;
}

}  // namespace kovra::runtime::store::remote

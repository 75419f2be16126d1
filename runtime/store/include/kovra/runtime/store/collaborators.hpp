#pragma once
// What the run operations of the state database ask of other parts of the runtime: the remote
// mirror's grant checks and the agent links' hooks at the start and end of a run. The default
// grant checks are the remote authority's own (`remote_authority.hpp`), which pass every id that
// is not a remote command's; the default hooks do nothing, which is what a runtime without agent
// links needs.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

// A coded refusal of a remote check (`remote_input_scope_missing`, `remote_grant_exceeded`, ...).
struct RemoteRefusal {
  std::string code;
};

struct Collaborators {
  // Whether the command `id` may act with `permissions`; none when it may (also for an id that is
  // not a remote command).
  std::function<Result<std::optional<RemoteRefusal>>(sqlite::Database&, std::string_view id,
                                                     const json::Value& permissions)>
      check_grant;
  // The same for a queued input's command, which also needs a recorded scope.
  std::function<Result<std::optional<RemoteRefusal>>(sqlite::Database&, std::string_view id,
                                                     const json::Value& permissions)>
      check_command_scope;
  // Agent links: a run started in a conversation; a run's status changed.
  std::function<Result<void>(sqlite::Database&, std::string_view conversation_id, std::string_view run_id)>
      run_started;
  std::function<Result<void>(sqlite::Database&, std::string_view run_id, std::string_view status)> run_ended;
};

// The defaults described above.
const Collaborators& default_collaborators();

// The refusal as an error (code and message are the refusal's code).
Error refusal_error(const RemoteRefusal& refusal);

}  // namespace kovra::runtime::store

// The default collaborators of the run operations: no remote refusal, no agent links.

#include "kovra/runtime/store/collaborators.hpp"

namespace kovra::runtime::store {

const Collaborators& default_collaborators() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for later callers. The first two entries succeed with an empty optional, which means no
  // refusal; the last two succeed without touching the database.
  static const Collaborators defaults{
      [](sqlite::Database&, std::string_view, const json::Value&) -> Result<std::optional<RemoteRefusal>> {
        return std::optional<RemoteRefusal>();
      },
      [](sqlite::Database&, std::string_view, const json::Value&) -> Result<std::optional<RemoteRefusal>> {
        return std::optional<RemoteRefusal>();
      },
      [](sqlite::Database&, std::string_view, std::string_view) -> Result<void> { return ok(); },
      [](sqlite::Database&, std::string_view, std::string_view) -> Result<void> { return ok(); },
  };
  return defaults;
}

Error refusal_error(const RemoteRefusal& refusal) { return Error::coded(refusal.code); }

}  // namespace kovra::runtime::store

// The default collaborators of the run operations: the remote authority's grant checks, no agent
// links.

#include "kovra/runtime/store/collaborators.hpp"

#include "kovra/runtime/store/remote_authority.hpp"

namespace kovra::runtime::store {

const Collaborators& default_collaborators() {
  static const Collaborators defaults{
      remote::grant_refusal,
      remote::scope_refusal,
      [](sqlite::Database&, std::string_view, std::string_view) -> Result<void> { return ok(); },
      [](sqlite::Database&, std::string_view, std::string_view) -> Result<void> { return ok(); },
  };
  return defaults;
}

Error refusal_error(const RemoteRefusal& refusal) { return Error::coded(Error::Code::read(refusal.code)); }

}  // namespace kovra::runtime::store

// The grant checks of runs that remote commands started or steer.

#include "kovra/runtime/store/remote_authority.hpp"

namespace kovra::runtime::store::remote {

// The parameters are unnamed and unread: the error is the answer for every input, so a caller gets
// no permission value from here.
Result<json::Value> check_permissions(const json::Value&, const json::Value&) {
  return Error::coded("remote_unavailable");
}
// The error side of Result<void> means that the check did not pass, whatever run or grant is asked
// about.
Result<void> check_grant(sqlite::Database&, std::string_view, const json::Value&) {
  return Error::coded("remote_unavailable");
}
Result<void> check_command_scope(sqlite::Database&, std::string_view, const json::Value&) {
  return Error::coded("remote_unavailable");
}
Result<std::vector<std::string>> run_origin(sqlite::Database&, std::string_view) {
  return Error::coded("remote_unavailable");
}
Result<void> add_run_source(sqlite::Database&, std::string_view, std::string_view, const json::Value&,
                            const Collaborators&) {
  return Error::coded("remote_unavailable");
}
Result<std::optional<std::string>> agent_stop_target(const json::Object&) { return Error::coded("remote_unavailable"); }
Result<std::optional<std::string>> check_agent_command(sqlite::Database&, const json::Object&) {
  return Error::coded("remote_unavailable");
}
// An error is not an empty optional. A caller has to pass it on and must not read it as "no
// refusal"; the same holds for scope_refusal.
Result<std::optional<RemoteRefusal>> grant_refusal(sqlite::Database&, std::string_view, const json::Value&) {
  return Error::coded("remote_unavailable");
}
Result<std::optional<RemoteRefusal>> scope_refusal(sqlite::Database&, std::string_view, const json::Value&) {
  return Error::coded("remote_unavailable");
}

}  // namespace kovra::runtime::store::remote

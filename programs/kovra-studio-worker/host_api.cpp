/*
 * Builds the table of native functions handed to the engine when the core loads, each a closure
 * that checks its argument count where it takes arguments and forwards the texts to the host
 * library. The closures share one WorkerState: stores and folders come from its bindings, while
 * requests go through its `outside` member.
 */
#include "host_api.hpp"

#include "kovra/studio_worker_host/folder_access.hpp"
#include "kovra/studio_worker_host/host_failure.hpp"

namespace kovra::studio_worker {

namespace host = studio_worker_host;

namespace {

// Only the prelude calls the host functions, always with their full argument lists; a shorter
// list is refused rather than read past.
Result<void> needs(std::span<const std::string> args, std::size_t count) {
  // Extra arguments pass and are ignored: with a count of 4, five are accepted and three are
  // refused.
  if (args.size() >= count) return {};
  return host::host_failure("Hàm của host cần " + std::to_string(count) + " đối số.");
}

}  // namespace

std::vector<HostMember> host_members(WorkerState& state) {
  std::vector<HostMember> members;
  // Captured by reference, so `state` must outlive the returned members; its bindings are read at
  // call time, not when the table is built.
  members.push_back({"sql", [&state](std::span<const std::string> args) -> Result<std::string> {
                       if (auto ok = needs(args, 4); !ok) return ok.error();
                       return host::sql_call(state.bindings.stores, args[0], args[1], args[2], args[3]);
                     }});
  members.push_back({"folder", [&state](std::span<const std::string> args) -> Result<std::string> {
                       if (auto ok = needs(args, 4); !ok) return ok.error();
                       return host::folder_call(state.bindings.folders, args[0], args[1], args[2], args[3]);
                     }});
  members.push_back({"keys",
                     [&state](std::span<const std::string>) -> Result<std::string> {
                       return host::keys_call(state.bindings);
                     },
                     false});
  members.push_back({"request", [&state](std::span<const std::string> args) -> Result<std::string> {
                       if (auto ok = needs(args, 2); !ok) return ok.error();
                       return host::request_call(state.outside, args[0], args[1]);
                     }});
  return members;
}

}  // namespace kovra::studio_worker

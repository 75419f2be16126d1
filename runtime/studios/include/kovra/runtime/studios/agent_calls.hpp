#pragma once
// Carrying out the agent's Studio tools. A call may only reach a Studio whose core the run's task
// grant reaches: the catalog lists a tool of the server "studio-" and the install id among the
// tools the grant's `mcp_tools` allows. A store is named "<install>:<key>" and resolved against the
// install's own manifest, so the text never becomes a path. Data calls ask nobody, leave the
// invocation journal alone and change nothing; a settings call is checked here in full before
// anyone is asked or anything is written, and saved by the caller once the mode or the person
// allows it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kStoreUnknown = "studio_store_unknown";
inline constexpr std::string_view kStoreNotGranted = "studio_store_not_granted";
inline constexpr std::string_view kSettingsInvalid = "studio_settings_invalid";
inline constexpr std::uint64_t kDefaultDataRows = 50;

// The refusal of values the declarations do not accept, with the declarations' sentence.
Error settings_invalid(const Error& cause);

// Whether the grant's MCP tools include a live tool of the Studio's core.
bool grant_reaches(StudioService& service, const std::vector<std::string>& mcp_tools, std::string_view install_id);

// What a data call answers the model: the description or the rows, or the refusal whose message is
// the text the model reads (a store refused by its checks, or the call's own checks above).
struct DataAnswer {
  json::Value value;
  std::optional<Error> refusal;
};

// A `studio_data_schema` or `studio_data_query` call of the run `run_id`, the store's work run on
// the blocking pool. An error is the machinery's (the state database), never a refusal.
async::Task<Result<DataAnswer>> run_data_call(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::vector<std::string> mcp_tools, std::string run_id,
                                               std::string tool, json::Value arguments);

// Ends the children the run kept for its queries (query_children.hpp), on the blocking pool.
async::Task<void> end_run_queries(std::shared_ptr<StudioService> service,
                                  std::shared_ptr<services::RuntimeServices> services, std::string run_id);

// A checked `studio_settings_update` call, ready to be decided and saved.
struct SettingsCall {
  std::string install_id;
  json::Object values;
  // The grant reaches the Studio's core; a call that it does not reach is denied whatever the mode.
  bool granted = false;
  // The Studio's name in the person's language, and {key, title} of each declared setting the
  // change names, in the change's order: what the person is shown when asked.
  std::string name;
  json::Array fields;
};

async::Task<Result<SettingsCall>> prepare_settings_call(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        std::vector<std::string> mcp_tools, json::Value arguments);

}  // namespace kovra::runtime::studios

#pragma once
// The seven project methods of the desktop protocol, one entry each, as the method table's rows
// name them. Each is one job of the store; a change is announced with `project.changed` once it
// committed, before its reply.

#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::projects {

using Reply = async::Task<Result<json::Value>>;

Reply get(std::shared_ptr<services::RuntimeServices> services, json::Value params);
Reply list(std::shared_ptr<services::RuntimeServices> services, json::Value params);

// The five changing requests. `method` is the request's own method name: its fingerprint hashes
// it with the params.
using Change = Reply (*)(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params);
Reply create(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params);
Reply open(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params);
Reply update(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params);
Reply archive(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params);
Reply relocate(std::shared_ptr<services::RuntimeServices> services, std::string method, json::Value params);

}  // namespace kovra::runtime::projects

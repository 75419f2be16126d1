#pragma once
// The Studio service's methods, one entry each, as the method table's rows name them. Each entry
// decodes its method's params record first and then carries the method out, so a failure to
// decode leaves nothing read, locked or changed. The installs' life after they were installed
// (settings, environment, list, uninstall, export) is in lifecycle_methods.cpp, the rest in
// studio_methods.cpp.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// The form of every entry, and of the drafts' Studio methods that lie above this layer.
using StudioCall = async::Task<Result<json::Value>> (*)(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        json::Value params);

namespace methods {

using Service = std::shared_ptr<StudioService>;
using Services = std::shared_ptr<services::RuntimeServices>;
using Reply = async::Task<Result<json::Value>>;

Reply backup_create(Service service, Services services, json::Value params);
Reply backup_restore(Service service, Services services, json::Value params);
Reply backups(Service service, Services services, json::Value params);
Reply connection_authorize(Service service, Services services, json::Value params);
Reply connection_clear(Service service, Services services, json::Value params);
Reply connection_complete(Service service, Services services, json::Value params);
Reply connection_set(Service service, Services services, json::Value params);
Reply context_set(Service service, Services services, json::Value params);
Reply core_invoke(Service service, Services services, json::Value params);
Reply developer_set(Service service, Services services, json::Value params);
Reply environment_set(Service service, Services services, json::Value params);
Reply folder_grant(Service service, Services services, json::Value params);
Reply folder_revoke(Service service, Services services, json::Value params);
Reply github_check(Service service, Services services, json::Value params);
Reply list(Service service, Services services, json::Value params);
Reply package_export(Service service, Services services, json::Value params);
Reply package_inspect(Service service, Services services, json::Value params);
Reply package_install(Service service, Services services, json::Value params);
Reply package_resolve(Service service, Services services, json::Value params);
Reply page_set(Service service, Services services, json::Value params);
Reply plan_install(Service service, Services services, json::Value params);
Reply preview_resolve(Service service, Services services, json::Value params);
Reply settings_get(Service service, Services services, json::Value params);
Reply settings_set(Service service, Services services, json::Value params);
Reply tools(Service service, Services services, json::Value params);
Reply trust_set(Service service, Services services, json::Value params);
Reply uninstall(Service service, Services services, json::Value params);
Reply version_restore(Service service, Services services, json::Value params);
Reply versions(Service service, Services services, json::Value params);

}  // namespace methods
}  // namespace kovra::runtime::studios

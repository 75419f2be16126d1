// The reply form of a package refusal.

#include "kovra/runtime/studios/reply_failure.hpp"

#include <string>

#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/studio_package/package_errors.hpp"

namespace kovra::runtime::studios {

// Logs the cause of a failure at warn level, when `cause_text` finds one, and hands back an error
// rebuilt from the failure's code and message. The redacted cause goes to the log and is not put
// into the reply.
Error reply_failure(const Error& failure) {
  const std::string cause = studio_package::cause_text(failure);
  if (!cause.empty()) {
    logging::event(logging::Level::warn, json::Object{{"event", "studio_package_refused"},
                                                      {"detail", failure.message},
                                                      {"cause", logging::redact(cause)}});
  }
  return Error::coded(Error::Code::read(failure.code), failure.message);
}

}  // namespace kovra::runtime::studios

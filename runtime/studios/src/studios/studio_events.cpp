// Publishing the Studio service's events.

#include "kovra/runtime/studios/studio_events.hpp"

#include <string>

#include "kovra/runtime/store/event_publisher.hpp"

namespace kovra::runtime::studios {

async::Task<void> publish_studio_event(std::shared_ptr<store::Jobs> jobs, std::string_view kind,
                                       json::Object payload) {
  // g++ 12: a coroutine's arguments are built as named locals before the await.
  auto published = store::publish_event(std::move(jobs), std::string(kind), std::string(), std::string(),
                                        json::Value(std::move(payload)));
  co_await std::move(published);
}

}  // namespace kovra::runtime::studios

// Publishing one event: the row, then the line, under the store lock.

#include "kovra/runtime/run_host/event_publisher.hpp"

#include <unistd.h>

#include <mutex>

#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/store/events.hpp"

namespace kovra::runtime::run_host {

namespace {

std::mutex& handler_lock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& failure_handler() {
  static std::function<void()> handler;
  return handler;
}

void insert_failed() {
  std::function<void()> handler;
  {
    std::lock_guard guard(handler_lock());
    handler = failure_handler();
  }
  if (handler) {
    handler();
    return;
  }
  // No other task may run on after an event was lost: the app would miss it for good.
  ::_exit(kEventInsertFailedStatus);
}

}  // namespace

json::Object event_line(json::Object record) {
  json::Object line;
  line.emplace("event", std::move(record));
  return line;
}

void publish_event(const store::Store& store, std::string_view kind, std::string_view conversation_id,
                   std::string_view run_id, json::Value data) {
  auto locked = store.lock();
  auto record = store::append_event(locked, kind, conversation_id, run_id, data);
  if (!record) {
    insert_failed();
    return;
  }
  rpc::write_line(event_line(std::move(record).value()));
}

void on_insert_failure_for_tests(std::function<void()> handler) {
  std::lock_guard guard(handler_lock());
  failure_handler() = std::move(handler);
}

}  // namespace kovra::runtime::run_host

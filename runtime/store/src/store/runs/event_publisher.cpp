// Publishing one event: the row, then the line, inside a job of the store.

#include "kovra/runtime/store/event_publisher.hpp"

#include <mutex>
#include <string>

#include "kovra/runtime/logging/store_failure_exit.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::store {

namespace {

// Made on first call, so it exists whenever a caller needs it. It guards the handler below, which
// must be read and replaced under this lock.
std::mutex& handler_lock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& failure_handler() {
  static std::function<void()> handler;
  return handler;
}

// No other task may run on after an event was lost: the app would miss it for good.
void insert_failed(std::string_view operation, const Error& failure) {
  // Copied under the lock and called after it is released, so a handler that sets another handler
  // does not block on the mutex.
  std::function<void()> handler;
  {
    std::lock_guard guard(handler_lock());
    handler = failure_handler();
  }
  if (handler) {
    handler();
    return;
  }
  // Keeps the status promised by the publisher's header equal to the one the process ends with;
  // changing one alone stops the build.
  static_assert(kEventInsertFailedStatus == logging::kStoreFailureStatus);
  logging::end_for_store_failure(operation, failure.message);
}

// Given to the feed for commits that fail after publish_event has returned, so a late loss ends
// the same way as a failed insert.
void commit_lost(const Error& failure) { insert_failed("commit of deferred events", failure); }

}  // namespace

json::Object event_line(json::Object record) {
  json::Object line;
  line.emplace("event", std::move(record));
  return line;
}

std::shared_ptr<store::Jobs> line_jobs(std::shared_ptr<store::Store> store, async::Executor pool) {
  auto feed = std::make_shared<store::EventFeed>(
      [](std::span<json::Object> records) {
        // The records are moved out of the feed's span and written in one call, keeping their
        // order.
        std::vector<json::Value> lines;
        lines.reserve(records.size());
        for (auto& record : records) lines.emplace_back(event_line(std::move(record)));
        rpc::write_lines(lines);
      },
      commit_lost);
  return std::make_shared<store::Jobs>(store::Jobs{std::move(store), std::move(feed), std::move(pool)});
}

// Returns nothing because a failed insert does not go back to the caller: it ends in
// insert_failed, which returns only when a handler is set.
void publish_event(store::Store::Locked& store, store::EventFeed& feed, std::string_view kind,
                   std::string_view conversation_id, std::string_view run_id, const json::Value& data) {
  auto published = feed.publish(store, kind, conversation_id, run_id, data);
  if (!published) insert_failed("event row " + std::string(kind), published.error());
}

async::Task<void> publish_event(std::shared_ptr<store::Jobs> jobs, std::string kind, std::string conversation_id,
                                std::string run_id, json::Value data, store::JobKind job_kind) {
  // The job owns its strings and data, since it may run after the caller's values are gone.
  auto job = [kind = std::move(kind), conversation_id = std::move(conversation_id), run_id = std::move(run_id),
              data = std::move(data)](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    publish_event(store, feed, kind, conversation_id, run_id, data);
    return ok();
  };
  auto published = store::run_job(std::move(jobs), job_kind, std::move(job));
  (void)co_await std::move(published);
}

// Setting an empty function brings back the normal ending of the process.
void on_insert_failure_for_tests(std::function<void()> handler) {
  std::lock_guard guard(handler_lock());
  failure_handler() = std::move(handler);
}

}  // namespace kovra::runtime::store

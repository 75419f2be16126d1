// The last reply of a Studio worker.

#include "kovra/runtime/mcp/worker_end.hpp"

#include "kovra/studio_contract/worker_end.hpp"

namespace kovra::runtime::mcp {

// Detects a worker's announcement that it is ending and waits for that end. take_worker_end reads
// and strips the mark, and await_announced_end acts on its result.
bool take_worker_end(json::Value& outcome) {
  auto* record = outcome.if_object();
  auto* data = record != nullptr ? record->if_contains("data") : nullptr;
  auto* fields = data != nullptr ? data->if_object() : nullptr;
  auto* meta = fields != nullptr ? fields->if_contains("_meta") : nullptr;
  auto* members = meta != nullptr ? meta->if_object() : nullptr;
  const auto* mark = members != nullptr ? members->if_contains(studio_contract::kWorkerEndingMeta) : nullptr;
  if (mark == nullptr || !mark->is_bool() || !mark->as_bool()) return false;
  members->erase(studio_contract::kWorkerEndingMeta);
  // A _meta object that held nothing but the mark is dropped too, so no empty one is left behind.
  if (members->empty()) fields->erase("_meta");
  return true;
}

async::Task<void> await_announced_end(std::shared_ptr<tools_mcp::Session> session, bool announced) {
  // Without an announcement or a session there is nothing to wait for.
  if (!announced || !session) co_return;
  auto ending = session->await_end(kWorkerEndWait);
  co_await std::move(ending);
}

}  // namespace kovra::runtime::mcp

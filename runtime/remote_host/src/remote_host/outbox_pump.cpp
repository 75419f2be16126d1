// The outbox pump and its ticker: the relay gets the outbox as `sync` frames, one batch at a time,
// each confirmed by a `synced` before the next leaves, so a sequence goes out again only after a
// lost socket, from the sequence the relay's device record says it holds. Each tick also starts a
// resource backfill pass after its pump pass.

#include <chrono>

#include "kovra/runtime/remote_host/frame_loop.hpp"
#include "kovra/runtime/remote_host/host_session.hpp"
#include "kovra/runtime/remote_host/link_limits.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/remote_host/resource_backfill.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/remote_outbox.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::remote_host {
namespace {

async::Task<Result<json::Array>> read_outbox_page(std::shared_ptr<RemoteHost> host, std::int64_t after) {
  auto services = host->services();
  if (!services) co_return Error::coded("remote_unavailable");
  auto page = [after](store::Store::Locked& store) { return store::remote::outbox_page(store.connection(), after); };
  co_return co_await store::JobRunner::run(services::store_jobs(*services), store::JobKind::read, std::move(page));
}

}  // namespace

async::Task<void> pump_outbox(std::shared_ptr<RemoteHost> host) {
  std::uint64_t connection = 0;
  async::CancellationToken cancel;
  std::int64_t after = 0;
  {
    std::lock_guard guard(host->host_lock);
    auto& state = host->state;
    if (!state.socket) co_return;
    connection = state.socket->connection;
    cancel = state.socket->cancel;
    if (!state.enabled || !state.ready) co_return;
    if (state.sync.sync_sent_at) {
      // Never a second batch while one is unconfirmed; past the patience the session is rebuilt.
      if (host->clock()->now() - *state.sync.sync_sent_at >= link_limits().sync_patience) cancel.cancel();
      co_return;
    }
    if (state.sync.reading_outbox) co_return;
    state.sync.reading_outbox = true;
    after = state.sync.acknowledged_sequence;
  }
  auto page = co_await read_outbox_page(host, after);
  {
    std::lock_guard guard(host->host_lock);
    auto& state = host->state;
    state.sync.reading_outbox = false;
    if (!state.socket || state.socket->connection != connection || !state.ready) co_return;
    if (page) {
      if (page->empty()) co_return;
      state.socket->outbound.push(json::to_string(json::Object{{"type", "sync"}, {"events", std::move(*page)}}));
      state.sync.sync_sent_at = host->clock()->now();
      co_return;
    }
    state.last_error = page.error().code;
  }
  host->notify_changed(json::Object{});
  cancel.cancel();
}

async::Task<void> outbox_ticker(std::shared_ptr<RemoteHost> host, std::uint64_t connection) {
  async::CancellationToken ended;
  {
    std::lock_guard guard(host->host_lock);
    if (!host->state.socket || host->state.socket->connection != connection) co_return;
    ended = host->state.socket->cancel;
  }
  auto next = host->clock()->now();
  while (socket_attached(*host, connection)) {
    co_await pump_outbox(host);
    // The pass decides itself whether it may run; the ticker never waits for it.
    (void)async::spawn(host->executor(), backfill_resources(host));
    // Ticks missed while a pass ran are taken at once; the session's end ends the wait.
    next += std::chrono::seconds(1);
    if (!co_await async::sleep_until(host->clock(), next, ended)) break;
  }
}

}  // namespace kovra::runtime::remote_host

// Host calls to the desktop app and their answers. The waiting entry goes into the table before
// the line is written, so an answer however fast finds it, and it leaves the table on every way
// out of the call, a cancelled wait included.

#include "kovra/runtime/remote_host/host_calls.hpp"

#include <chrono>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::remote_host {
namespace {

constexpr std::chrono::seconds kHostCallLimit{300};

// Takes the entry of `nonce` out of the table, if it is still that call's.
void remove_entry(RemoteHost& host, const std::string& nonce, const std::shared_ptr<PendingHostCall>& call) {
  std::lock_guard guard(host.pending_lock);
  const auto found = host.pending_host_calls.find(nonce);
  if (found != host.pending_host_calls.end() && found->second == call) host.pending_host_calls.erase(found);
}

// Ends a waiter without an answer (its entry was displaced).
void drop(const std::shared_ptr<PendingHostCall>& call) {
  {
    std::lock_guard guard(call->lock);
    if (call->settled) return;
    call->settled = true;
  }
  call->answered.notify();
}

class EntryGuard {
 public:
  EntryGuard(RemoteHost& host, std::string nonce, std::shared_ptr<PendingHostCall> call)
      : host_(host), nonce_(std::move(nonce)), call_(std::move(call)) {}
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  ~EntryGuard() { remove_entry(host_, nonce_, call_); }

 private:
  RemoteHost& host_;
  std::string nonce_;
  std::shared_ptr<PendingHostCall> call_;
};

Result<json::Value> outcome(const json::Value& answer) {
  const auto* object = answer.if_object();
  const auto* ok = object ? object->if_contains("ok") : nullptr;
  if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
    const auto* result = object->if_contains("result");
    return result ? *result : json::Value(nullptr);
  }
  const auto* error = object ? object->if_contains("error") : nullptr;
  if (error != nullptr && error->is_string()) return Error::coded(Error::Code::read(error->get_string()));
  return Error::coded("remote_command_failed");
}

}  // namespace

bool host_call_allowed(const RemoteHost& host, std::string_view method) {
  const auto gate = host.host_call_gate();
  return gate && gate(method);
}

async::Task<Result<json::Value>> host_call(std::shared_ptr<RemoteHost> host, std::string method, json::Value params) {
  if (!host_call_allowed(*host, method)) co_return Error::coded("remote_host_call_unsupported");
  std::string nonce = uuid::v4();
  auto call = std::make_shared<PendingHostCall>();
  {
    std::shared_ptr<PendingHostCall> displaced;
    {
      std::lock_guard guard(host->pending_lock);
      auto& slot = host->pending_host_calls[nonce];
      displaced = std::exchange(slot, call);
    }
    if (displaced) drop(displaced);
  }
  EntryGuard entry(*host, nonce, call);
  json::Object inner;
  inner["nonce"] = nonce;
  inner["method"] = method;
  inner["params"] = std::move(params);
  json::Object line;
  line["host_call"] = std::move(inner);
  rpc::write_line(line);
  const auto clock = host->clock();
  const auto deadline = async::after(clock->now(), kHostCallLimit);
  for (;;) {
    {
      std::lock_guard guard(call->lock);
      if (call->settled) {
        if (!call->answer) co_return Error::coded("remote_unavailable");
        co_return outcome(*call->answer);
      }
    }
    if (clock->now() >= deadline) co_return Error::coded("remote_host_call_timeout");
    // The service ending is the app gone: no answer can come any more.
    if (host->ended.is_cancelled()) co_return Error::coded("remote_unavailable");
    {
      async::detail::SleepSource timer(*clock, deadline);
      async::detail::TokenSource ended(host->ended);
      async::detail::Wait wait;
      wait.arm(async::source_of(call->answered));
      wait.arm(timer);
      wait.arm(ended);
      co_await wait.fired();
    }
  }
}

void resolve(RemoteHost& host, const std::string& nonce, json::Value params) {
  std::shared_ptr<PendingHostCall> call;
  {
    std::lock_guard guard(host.pending_lock);
    const auto found = host.pending_host_calls.find(nonce);
    if (found == host.pending_host_calls.end()) return;
    call = std::move(found->second);
    host.pending_host_calls.erase(found);
  }
  {
    std::lock_guard guard(call->lock);
    if (call->settled) return;
    call->settled = true;
    call->answer = std::move(params);
  }
  call->answered.notify();
}

}  // namespace kovra::runtime::remote_host

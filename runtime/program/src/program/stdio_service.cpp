// The stdio request loop and its gates.

#include "kovra/runtime/program/stdio_service.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include <boost/asio/post.hpp>

#include "kovra/base/heap.hpp"
#include "kovra/runtime/device_tools/device_cleanup.hpp"
#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/program/runtime_init.hpp"
#include "kovra/runtime/rpc/check_request.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/in_flight.hpp"
#include "kovra/runtime/rpc/line_reader.hpp"
#include "kovra/runtime/rpc/request_log.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/session/agents.hpp"
#include "kovra/runtime/transport/dispatch.hpp"
#include "kovra/runtime/transport/routes.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::runtime::program {
namespace {

using rpc::ErrorCode;

// At the end of input the service waits a little for the replies of requests still being served,
// so a client that writes its last requests and closes its end still reads them.
constexpr std::chrono::seconds kReplyDrainLimit{5};

struct ClientFlags {
  bool run_recovery_v1 = false;
  bool terminal_run_recovery_v1 = false;
};

void refuse(std::string_view id, ErrorCode code, std::string_view message) {
  rpc::write_line(rpc::error_line(id, code, message));
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

async::Task<void> request_task(ServicesSlot slot, rpc::RpcRequest request, rpc::InFlightTicket ticket) {
  auto start = std::chrono::steady_clock::now();
  Result<json::Value> outcome = rpc::internal_error();
  try {
    auto dispatched = transport::dispatch(std::move(slot.services), std::move(slot.subsystems), request.method,
                                          std::move(request.params));
    outcome = co_await std::move(dispatched);
  } catch (...) {
    outcome = rpc::internal_error();
  }
  std::optional<std::string_view> code;
  if (!outcome) code = rpc::reply_code(outcome.error(), ErrorCode::runtime_error);
  rpc::log_request_outcome(request.id, request.method, elapsed_ms(start), code);
  rpc::write_line(json::Value(rpc::response_line(request.id, std::move(outcome), ErrorCode::runtime_error)));
  ticket.release();
}

// The database key must not linger in freed memory once it has been read.
void wipe_key(json::Value& params) {
  auto* object = params.if_object();
  if (object == nullptr) return;
  if (auto* key = object->if_contains("key"); key != nullptr && key->is_string()) {
    auto& text = key->get_string();
    crypto::cleanse(text.data(), text.size());
  }
}

// What a request line leaves behind: its text, and for `runtime.init` the key in its params, are
// wiped however the line's handling ends.
class LineWipe {
 public:
  explicit LineWipe(rpc::Line& line) : line_(line) {}
  ~LineWipe() {
    if (init_ != nullptr) wipe_key(init_->params);
    crypto::wipe(line_.text);
  }
  LineWipe(const LineWipe&) = delete;
  LineWipe& operator=(const LineWipe&) = delete;

  // `runtime.init`, the one method its row serves before the init, carries the key.
  void request(rpc::RpcRequest& request, const transport::Gates& gates) {
    if (!gates.needs_init) init_ = &request;
  }

 private:
  rpc::Line& line_;
  rpc::RpcRequest* init_ = nullptr;
};

// runtime.init inside the loop: the capability flags first, whatever comes of the init.
void initialise(rpc::RpcRequest& request, ClientFlags& flags, ServicesSlot& slot, const async::Runtime& runtime) {
  auto params = host_contract::RuntimeInit::from_value(request.params);
  wipe_key(request.params);
  if (params) {
    flags.run_recovery_v1 = params->run_recovery_v1;
    flags.terminal_run_recovery_v1 = params->terminal_run_recovery_v1;
  } else {
    flags = ClientFlags{};
  }
  Result<json::Value> outcome = rpc::internal_error();
  try {
    outcome = runtime_init(std::move(params), slot,
                           {runtime.blocking_executor(), runtime.executor(), runtime.lane_executor()});
  } catch (...) {
    outcome = rpc::internal_error();
  }
  if (!outcome && logging::enabled(logging::Level::error)) {
    logging::event(logging::Level::error,
                   json::Object{{"event", "init_failed"}, {"detail", outcome.error().message}});
  }
  rpc::write_line(json::Value(rpc::response_line(request.id, std::move(outcome), ErrorCode::init_failed)));
}

// The end of the service, also when the input broke: the runs the runtime owns, the work no run
// owns (title requests) and the history index are told to stop, the browser worker is ended, and
// every shell process is stopped; a process whose end is not confirmed fails the service's end.
Result<void> shut_down(async::Runtime& runtime, const ServicesSlot& slot) {
  if (!slot) return {};
  const auto& services = slot.services;
  services->shutdown.cancel();
  // The index's step in progress rolls back now rather than when the services are dropped.
  if (services->history_index) services->history_index->stop();
  // A browser call in flight waits on the worker, which may never answer: it is abandoned like
  // every other request, the worker ended with it.
  if (services->browser) services::browser::end_worker(*services->browser);
  {
    auto& active = services->run_control.active_runs;
    std::lock_guard guard(active.lock);
    for (auto& [id, run] : active.runs) run.cancellation.cancel();
  }
  if (const auto& lent = slot.subsystems->device_tools) {
    auto closing = device_tools::close_at_exit({services, lent});
    if (!runtime.block_on(std::move(closing))) {
      const auto text = device_tools::text::kExitCleanupUnconfirmed;
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
  }
  if (!services->processes) return {};
  auto processes = services->processes;
  return runtime.block_on(processes->stop_run(std::nullopt, false));
}

// Where the refused request breaks its schema, beside its log record. Never for `runtime.init`:
// the validator's own texts would hold a copy of the key that nothing wipes.
void log_refusal(rpc::RpcRequest& request, const transport::Gates& gates, rpc::Contract contract) {
  if (!gates.needs_init || !logging::enabled(logging::Level::warn)) return;
  if (auto refused = rpc::refusal(request, contract)) rpc::log_refusal(request.id, request.method, *refused);
}

// The length gate: ordinary lines up to 131072 bytes; larger ones (up to 16 MiB) only for the host
// methods whose records carry large members.
bool admit_length(const rpc::Line& line, std::optional<rpc::RpcRequest>& parsed) {
  if (line.length <= rpc::kLineLimit) return true;
  if (line.cut) return false;
  auto request = rpc::parse_request(line.text);
  if (!request || !transport::gates_of(request->method).large_params) return false;
  parsed = std::move(*request);
  return true;
}

}  // namespace

Result<void> serve(async::Runtime& runtime, int input_fd) {
  rpc::LineReader reader(input_fd);
  ServicesSlot slot;
  ClientFlags flags;
  auto in_flight = std::make_shared<rpc::InFlight>();
  for (;;) {
    // Past the bound the loop reads nothing more until replies have gone out: the requests
    // waiting in the pipe hold no memory of the runtime's.
    in_flight->wait_for_room();
    auto line = reader.next();
    std::optional<rpc::RpcRequest> parsed;
    LineWipe wipe(line);  // declared after `parsed`, so it ends first
    if (line.status == rpc::Line::Status::end) break;
    if (line.status == rpc::Line::Status::unreadable) {
      (void)shut_down(runtime, slot);
      return Error::coded("io", "stream did not contain valid UTF-8");
    }
    if (!admit_length(line, parsed)) {
      refuse("", ErrorCode::invalid_request, kTooLarge);
      continue;
    }
    if (!parsed) {
      auto request = rpc::parse_request(line.text);
      if (!request) {
        refuse("", ErrorCode::invalid_request, kUnreadable);
        continue;
      }
      parsed = std::move(*request);
    }
    rpc::RpcRequest& request = *parsed;
    // A name without a row passes the defaults: the desktop protocol judges it, and the init waits.
    const transport::Gates gates = transport::gates_of(request.method);
    wipe.request(request, gates);
    const rpc::Contract contract = gates.host_only ? rpc::Contract::host : rpc::Contract::desktop;
    if (!rpc::check_request(request, contract)) {
      rpc::log_request_outcome(request.id, request.method, 0, rpc::code_text(ErrorCode::invalid_request));
      log_refusal(request, gates, contract);
      refuse(request.id, ErrorCode::invalid_request, rpc::kInvalidRequestMessage);
      const auto* route = transport::find_route(request.method);
      if (slot && route != nullptr && route->refused != nullptr) {
        route->refused(*slot.services, *slot.subsystems, request.params);
      }
      continue;
    }
    if (gates.recovery == transport::Recovery::terminal && !flags.terminal_run_recovery_v1) {
      refuse(request.id, ErrorCode::client_update_required, kNeedsTerminalRecovery);
      continue;
    }
    if (!gates.needs_init) {  // `runtime.init`, the one method served before it
      const bool first = !slot;
      initialise(request, flags, slot, runtime);
      runtime.start_task_threads();
      if (first && slot) {
        async::spawn(runtime.executor(), session::resume_agents(slot.services, slot.subsystems));
        // The request a person's turn starts with is the one whose wait they see. The protocol's
        // tree that compiling its branch parses is given back once the branch is compiled.
        boost::asio::post(runtime.blocking_executor(), [] {
          rpc::prepare_protocol_checks("run.start");
          heap::release_free();
        });
      }
      continue;
    }
    if (gates.recovery != transport::Recovery::none && !flags.run_recovery_v1) {
      refuse(request.id, ErrorCode::client_update_required, kNeedsRunRecovery);
      continue;
    }
    if (!slot) {
      refuse(request.id, ErrorCode::not_initialized, kNotInitialised);
      continue;
    }
    auto ticket = in_flight->admit(line.length);
    async::spawn(runtime.executor(), request_task(slot, std::move(request), std::move(ticket)));
  }
  auto stopped = shut_down(runtime, slot);
  (void)in_flight->wait_idle(kReplyDrainLimit);
  // The task threads end while the services close (the state database's close copies its log
  // back), rather than one after the other once the program's end joins them.
  runtime.release();
  return stopped;
}

}  // namespace kovra::runtime::program

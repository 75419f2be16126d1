// One call of a run's browser tool: connection, observation or batch, page view, kept page.

#include "kovra/runtime/browser/browser_tool.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/journal/journal_tool_results.hpp"
#include "kovra/runtime/services/browser_service.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/tools/package_tool.hpp"
#include "kovra/tools/result_shape.hpp"
#include "kovra/tools_browser/browser_worker.hpp"
#include "kovra/tools_browser/page_view.hpp"
#include "kovra/tools_browser/step_sites.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_common/surface_batch.hpp"
#include "kovra/tools_common/surface_results.hpp"
#include "kovra/tools_common/surface_runner.hpp"
#include "kovra/tools_common/surface_text.hpp"

namespace kovra::runtime::browser {
namespace {

namespace failure = agent_core::failure;

using ServicesPtr = std::shared_ptr<services::RuntimeServices>;
using agent_core::ToolResult;
namespace service = services::browser;
namespace ts = tools_common::surface;
namespace bs = tools_browser::surface;

// Held back from the page budget for what observe_call adds once the view is built: the outcome,
// what attach puts in and elapsed_ms. A budget of 10000 leaves 9200 for the view; 800 or less
// leaves 0, since the unsigned subtraction would otherwise wrap.
constexpr std::uint64_t kObserveReserve = 800;
// The same for a batch, on top of the size of the batch's own record: with a budget of 10000 and a
// record of size 1200, the view gets 10000 - 2064 = 7936.
constexpr std::uint64_t kBatchReserve = 864;

// The driver's back end: every request through the service, keyed by the run's conversation.
class ServiceRpc final : public tools_browser::Rpc {
 public:
  ServiceRpc(ServicesPtr services, std::string conversation)
      : services_(std::move(services)), conversation_(std::move(conversation)) {}
  // One object serves every request of a driver, so the services and the conversation are copied
  // into each call, while the method and params are moved on.
  async::Task<Result<json::Value>> rpc(std::string method, json::Value params) override {
    return service::handle(services_, std::move(method), std::move(params), conversation_);
  }

 private:
  ServicesPtr services_;
  std::string conversation_;
};

// Names each step as the run's current activity before it is sent and, for a journaled call,
// journals its intent before and its receipt after; holds the steps to the approval scope.
class ActivityHooks final : public ts::Hooks {
 public:
  // `page` is a copy of the page as it stood before the batch; it is used only to name controls in
  // the activity labels.
  ActivityHooks(ServicesPtr services, agent_types::Invocation call, std::optional<json::Value> page,
                BatchJournal journal)
      : services_(std::move(services)), call_(std::move(call)), page_(std::move(page)), journal_(std::move(journal)) {}

  async::Task<Result<void>> before_step(std::size_t index, std::size_t, ts::Step step) override {
    // A call of another device's run has no local conversation to show its activity in.
    if (!services_) co_return co_await record_intent(index, step);
    // Null when the conversation has no kept page. The pointer is used only inside the label_with
    // call, while page_ stays in place.
    const json::Value* page = page_ ? &*page_ : nullptr;
    std::string label = ts::label_with(step, [page](std::string_view id) { return bs::control_name(page, id); });
    // The job owns its conversation, run and label, so it needs neither this object nor the step
    // while it waits for the store.
    auto record = [conversation = call_.session_id, run = call_.run_id, label = std::move(label)](
                      store::Store::Locked& store, store::EventFeed& feed) {
      return store::record_tool_activity(store, feed, conversation, run, "browser",
                                            agent_types::activity::Activity::with_params("use_browser", {}), label);
    };
    auto recording = store::run_job(services::store_jobs(*services_), store::JobKind::transaction, std::move(record));
    // The activity is written first: if that fails, the error goes back before any intent is
    // journaled for the step.
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return recorded;
    co_return co_await record_intent(index, step);
  }
  // The receipt goes under the same call id as the intent, at the step number the result itself
  // carries. Without a journal this does nothing and succeeds.
  async::Task<Result<void>> after_step(ts::StepResult result) override {
    if (!journal_.steps) co_return ok();
    const std::size_t index = result.step;
    co_return co_await journal_.steps->record_receipt(call_.id, index, ts::step_receipt(result));
  }
  // Borrowed from journal_, so it is valid only as long as these hooks; null when the call came
  // without a scope.
  const ts::Scope* approval_scope() const override { return journal_.scope.get(); }
  async::Task<Result<void>> before_observation() override {
    if (!journal_.steps) co_return ok();
    co_return co_await journal_.steps->before_observation(call_.id);
  }

 private:
  // Both paths through before_step end here. ServiceCalls and WorkerCalls pass an empty
  // BatchJournal, so their steps succeed here without leaving an intent.
  async::Task<Result<void>> record_intent(std::size_t index, const ts::Step& step) {
    if (!journal_.steps) co_return ok();
    co_return co_await journal_.steps->record_intent(call_.id, index, ts::encode_step(step));
  }

  ServicesPtr services_;
  agent_types::Invocation call_;
  std::optional<json::Value> page_;
  BatchJournal journal_;
};

// Whole milliseconds, rounded down: 1999 microseconds give 1. A negative span becomes 0 before the
// cast, which would otherwise turn it into a huge unsigned number.
std::uint32_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return spent.count() < 0 ? 0 : static_cast<std::uint32_t>(spent.count());
}

// A browser to talk to: the current one when connected, the worker connected on demand.
async::Task<Result<void>> ensure_connected(ServicesPtr services) {
  // The reference stays good across the awaits below because the coroutine holds `services` by
  // value. The caller has already checked that `browser` is set.
  auto& browser = *services->browser;
  std::string method = "status";
  json::Value empty = json::Object();
  // Neither the status request nor the connect request belongs to a conversation, unlike those
  // ServiceRpc sends.
  std::optional<std::string> no_conversation;
  auto status = co_await service::handle(services, std::move(method), std::move(empty), no_conversation);
  if (!status) co_return std::move(status).error();
  // A status whose `connected` is missing or not a boolean counts as not connected and goes on to
  // the checks below.
  const auto& connected = bs::member_or_null(*status, "connected");
  if (connected.is_bool() && connected.get_bool()) co_return ok();
  // With the extension or the pane, no connection is attempted from here: the call ends with an
  // error that says which one is not ready. Only the remaining case sends a connect request.
  if (service::uses_extension(browser)) {
    co_return Error::coded("browser_not_connected", service::text::kExtensionNotConnected);
  }
  if (service::pane(browser)) co_return Error::coded("browser_pane_not_ready", service::text::kPaneNotReady);
  std::string channel;
  {
    // The lock covers just the copy of the channel. It must be released before the co_await below,
    // as a coroutine may resume on another thread and a std::mutex has to be unlocked by the
    // thread that locked it.
    std::lock_guard guard(browser.mode_lock);
    channel = browser.channel;
  }
  json::Object params;
  params["profile"] = browser.profile_dir.string();
  params["channel"] = channel;
  params["headless"] = false;
  std::string connect = "connect";
  json::Value sent = std::move(params);
  auto connecting = co_await service::handle(services, std::move(connect), std::move(sent), no_conversation);
  if (!connecting) co_return std::move(connecting).error();
  co_return ok();
}

// The run's own inline output limit, read in a store job. If the read fails, the call goes on with
// the default kPageBudget instead of failing.
async::Task<std::uint64_t> page_budget(ServicesPtr services, std::string run_id) {
  auto read = [run_id](store::Store::Locked& store) -> Result<std::uint64_t> {
    return journal::inline_output_limit(store.connection(), run_id);
  };
  auto budget = co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  co_return budget ? *budget : tools::kPageBudget;
}

// An observation that fails in the driver is still a value, with its outcome set to failed; only a
// request that cannot be decoded becomes an error. No input is reported as dispatched, since
// observing sends no steps.
json::Value observation_failure(std::string reason) {
  json::Object out;
  out["outcome"] = "failed";
  out["code"] = "browser_observation_failed";
  out["input_dispatched"] = false;
  out["reason"] = std::move(reason);
  out["hint"] = "Check that the browser is connected and try again.";
  return out;
}

// What a call answers and the page to keep for its conversation. The callers store `page` even
// when `result` is an error, so every return has to choose it: the old page to leave things as
// they were, or none to give up the old one.
struct Called {
  Result<json::Value> result;
  std::optional<json::Value> page;
};

using RpcPtr = std::shared_ptr<tools_browser::Rpc>;

async::Task<Called> observe_call(RpcPtr rpc, agent_types::Invocation call, std::optional<json::Value> page,
                                 std::uint64_t budget) {
  const auto start = std::chrono::steady_clock::now();
  auto request = ts::decode_observe_request(call.arguments);
  if (!request) {
    // The browser has not been asked anything yet, so the earlier page goes back unchanged.
    co_return Called{Error::coded("invalid_browser_observe", "Invalid browser_observe: " + request.error().message),
                     page};
  }
  // The driver gets a copy of the page, because a failed observation hands the earlier one back to
  // be kept.
  auto driver = std::make_shared<bs::Driver>(page, std::move(rpc), false);
  ts::ObserveRequest asked = std::move(*request);
  auto observed = co_await driver->observe(std::move(asked));
  json::Object result;
  if (observed) {
    // The latest page serves twice: cut to the budget it becomes the model's view, and whole it
    // replaces `page` as the one to keep. It is moved only after attach has read it.
    auto latest = driver->take_latest();
    result =
        tools_browser::view::page_value(*latest, budget > kObserveReserve ? budget - kObserveReserve : 0).as_object();
    result["outcome"] = "succeeded";
    bs::attach(result, *latest);
    page = std::move(latest);
  } else {
    // The driver's own reason is preferred; an error that is not a DriverError gives its plain
    // message.
    const auto failure = ts::DriverError::from(observed.error());
    result = observation_failure(failure ? failure->reason : observed.error().message).as_object();
  }
  result["elapsed_ms"] = elapsed_since(start);
  co_return Called{json::Value(std::move(result)), std::move(page)};
}

// `services` is none for a call that shows no activity in a local conversation.
async::Task<Called> action_call(ServicesPtr services, RpcPtr rpc, std::shared_ptr<const async::Clock> clock,
                                agent_types::Invocation call, std::optional<json::Value> page, std::uint64_t budget,
                                async::CancellationToken token, BatchJournal journal) {
  const auto start = std::chrono::steady_clock::now();
  auto batch = ts::parse_batch_for(call.arguments, true);
  // A batch that does not parse ends here, before a driver or hooks exist, and the earlier page is
  // kept.
  if (!batch) co_return Called{std::move(batch).error(), page};
  // The hooks copy the page, and url_before is read from it, before the driver takes it by move
  // below; the order matters.
  auto hooks = std::make_shared<ActivityHooks>(services, call, page, std::move(journal));
  std::optional<json::Value> url_before;
  // Stays empty without an earlier page, and then no URL change is reported. A page that has no
  // url gives null here, which differs from any real URL found later.
  if (page) url_before = bs::member_or_null(*page, "url");
  auto driver = std::make_shared<bs::Driver>(std::move(page), std::move(rpc), true);
  const ts::Pace pace;
  auto ran = co_await ts::run_batch(driver, hooks, std::move(*batch), token, pace, std::move(clock));
  json::Value value = ts::batch_value(std::move(ran));
  auto& result = value.as_object();
  auto latest = driver->take_latest();
  // The driver is asked even when steps failed, since the batch's outcome is in the record and not
  // in an error. Without a latest page the result carries no observation and the returned page is
  // empty, so the page from before the batch is not passed on as current.
  if (latest) {
    const auto& url = bs::member_or_null(*latest, "url");
    // Going from /a to /b sets changes.url to /b. The entry is written only into a `changes`
    // object the batch record already has; none is created for it.
    if (url_before && *url_before != url) {
      if (auto* changes = result.if_contains("changes"); changes != nullptr && changes->is_object()) {
        changes->as_object()["url"] = url;
      }
    }
    // Measured after the URL change is written and before the observation is added, so the view
    // gets what the rest of the record leaves of the budget, or 0 when nothing is left.
    const std::uint64_t used = tools_browser::view::size(value) + kBatchReserve;
    result["observation"] = tools_browser::view::page_value(*latest, budget > used ? budget - used : 0);
    bs::attach(result, *latest);
  }
  result["elapsed_ms"] = elapsed_since(start);
  co_return Called{std::move(value), std::move(latest)};
}

async::Task<Result<json::Value>> carry_out_call(ServicesPtr services, std::shared_ptr<const tools::ToolSpec> spec,
                                               agent_types::Invocation call, async::CancellationToken token,
                                               BatchJournal journal) {
  // `services` may be null: ServiceCalls passes what its weak pointer yields. This check and the
  // two after it come before any observation or step is sent.
  if (!services || !services->browser) {
    co_return Error::coded("browser_disconnected", tools::text::kBrowserDisconnected);
  }
  auto enabled = co_await service::browser_enabled(services);
  // Failing to read the setting and reading that the browser is off are separate errors.
  if (!enabled) co_return std::move(enabled).error();
  if (!*enabled) co_return Error::coded("browser_disabled", service::text::kBrowserOff);
  auto connected = co_await ensure_connected(services);
  if (!connected) co_return std::move(connected).error();
  std::string run_id = call.run_id;
  const std::uint64_t budget = co_await page_budget(services, std::move(run_id));
  auto page = service::stored_page(*services->browser, call.session_id);
  // Copied now because `call` is moved into the branch below, while the page is stored under this
  // conversation afterwards.
  const std::string conversation = call.session_id;
  RpcPtr rpc = std::make_shared<ServiceRpc>(services, call.session_id);
  std::optional<Called> called;  // each branch below gives it
  // Any family other than BrowserObserve runs as a batch of steps. An observation uses neither the
  // token nor the journal.
  if (spec->family == tools::ToolFamily::BrowserObserve) {
    called.emplace(co_await observe_call(std::move(rpc), std::move(call), std::move(page), budget));
  } else {
    auto clock = services->browser->clock;
    called.emplace(co_await action_call(services, std::move(rpc), std::move(clock), std::move(call), std::move(page),
                                        budget, std::move(token), std::move(journal)));
  }
  // Stored before the result is returned and whether or not it is an error; for a rejected request
  // this puts the earlier page back.
  service::store_page(*services->browser, conversation, std::move(called->page));
  co_return std::move(called->result);
}

// `spec` is copied into the call, not moved, as shaping the result needs it afterwards. The empty
// BatchJournal means no intents, no receipts and no approval scope; carry_out is the way in for a
// call that has them.
async::Task<Result<ToolResult>> shaped_call(ServicesPtr services, std::shared_ptr<const tools::ToolSpec> spec,
                                            agent_types::Invocation call, async::CancellationToken token) {
  auto answered = co_await carry_out_call(std::move(services), spec, std::move(call), std::move(token), BatchJournal{});
  if (!answered) co_return std::move(answered).error();
  co_return tools::shape_result(*spec, std::move(answered).value());
}

// Holds the services weakly because the services own this object through `browser_calls`; a strong
// pointer would form a cycle and neither would be freed.
class ServiceCalls final : public tools::BrowserCalls {
 public:
  explicit ServiceCalls(std::weak_ptr<services::RuntimeServices> services) : services_(std::move(services)) {}

  agent_core::ports::Task<Result<ToolResult>> call(std::shared_ptr<const tools::ToolSpec> spec,
                                                   agent_types::Invocation invocation,
                                                   async::CancellationToken token) override {
    // The locked pointer is passed by value into the coroutine, which keeps the services alive
    // until the call ends. If they are already gone it is null, and the call answers
    // browser_disconnected.
    return shaped_call(services_.lock(), std::move(spec), std::move(invocation), std::move(token));
  }

 private:
  std::weak_ptr<services::RuntimeServices> services_;
};

// The calls on a worker of the caller's own, connected already. Each conversation's last page is
// kept here; the set's step journal is not reached from a browser call.
class WorkerCalls final : public tools::BrowserCalls {
 public:
  WorkerCalls(std::shared_ptr<tools_browser::Browser> worker, std::shared_ptr<const async::Clock> clock)
      : worker_(std::move(worker)), clock_(std::move(clock)) {}

  // This is a coroutine that uses its members after it resumes, so the object has to outlive the
  // returned task.
  agent_core::ports::Task<Result<ToolResult>> call(std::shared_ptr<const tools::ToolSpec> spec,
                                                   agent_types::Invocation invocation,
                                                   async::CancellationToken token) override {
    const std::string conversation = invocation.session_id;
    auto page = remembered(conversation);
    // Requests go straight to the worker, with no check of the browser setting and no connect on
    // demand.
    RpcPtr rpc = worker_;
    std::optional<Called> called;  // each branch below gives it
    if (spec->family == tools::ToolFamily::BrowserObserve) {
      called.emplace(co_await observe_call(std::move(rpc), std::move(invocation), std::move(page), tools::kPageBudget));
    } else {
      // Null services make the hooks skip the activity record, and with an empty journal
      // before_step then does nothing.
      called.emplace(co_await action_call(nullptr, std::move(rpc), clock_, std::move(invocation), std::move(page),
                                          tools::kPageBudget, std::move(token), BatchJournal{}));
    }
    keep(conversation, std::move(called->page));
    if (!called->result) co_return std::move(called->result).error();
    co_return tools::shape_result(*spec, std::move(called->result).value());
  }

 private:
  // Returns a copy, so the call can work on the page for as long as it takes without holding the
  // lock.
  std::optional<json::Value> remembered(const std::string& conversation) {
    std::lock_guard guard(pages_lock_);
    auto found = pages_.find(conversation);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
  }
  // An empty page erases the entry, so the conversation's next call starts without one.
  void keep(const std::string& conversation, std::optional<json::Value> page) {
    std::lock_guard guard(pages_lock_);
    if (page) {
      pages_[conversation] = std::move(*page);
    } else {
      pages_.erase(conversation);
    }
  }

  std::shared_ptr<tools_browser::Browser> worker_;
  std::shared_ptr<const async::Clock> clock_;
  // Guards pages_. It is taken only inside `remembered` and `keep`, neither of which awaits, so it
  // is never held while a call runs.
  std::mutex pages_lock_;
  std::map<std::string, json::Value> pages_;
};

}  // namespace

std::shared_ptr<tools::BrowserCalls> worker_calls(std::shared_ptr<tools_browser::Browser> worker,
                                                  std::shared_ptr<const async::Clock> clock) {
  return std::make_shared<WorkerCalls>(std::move(worker), std::move(clock));
}

// `services` must not be null. Installing again replaces the earlier calls object.
void install_browser_tools(const std::shared_ptr<services::RuntimeServices>& services) {
  services->browser_calls = std::make_shared<ServiceCalls>(services);
}

// Unlike the calls object, this returns the raw record without shaping it for the model, and
// passes the caller's journal and scope through to the steps.
async::Task<Result<json::Value>> carry_out(std::shared_ptr<services::RuntimeServices> services,
                                           std::shared_ptr<const tools::ToolSpec> spec, agent_types::Invocation call,
                                           async::CancellationToken token, BatchJournal journal) {
  return carry_out_call(std::move(services), std::move(spec), std::move(call), std::move(token), std::move(journal));
}

}  // namespace kovra::runtime::browser

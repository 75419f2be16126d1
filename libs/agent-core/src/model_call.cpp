#include "kovra/agent_core/model_call.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_core::engine {

namespace {

using Item = std::pair<ports::ModelEvent, std::uint64_t>;
using Queue = async::Queue<Item>;

// Shared by every copy of a sink; the last copy to go ends the channel.
struct SinkState {
  Queue queue;
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  SinkState(Queue q, std::shared_ptr<std::atomic<std::uint64_t>> p) : queue(std::move(q)), pending(std::move(p)) {}
  SinkState(const SinkState&) = delete;
  SinkState& operator=(const SinkState&) = delete;
  ~SinkState() { queue.close(); }
};

// Closes the receiving end however the journaler ends, so that the model port's later events are
// refused instead of piling up behind a journaler that is gone.
struct CloseOnExit {
  Queue queue;
  ~CloseOnExit() { queue.close(); }
};

// Journals one event, then tells the host about a tool call the model is streaming.
async::Task<Result<void>> journal_one(ports::JournalStore& journal, ports::RunHost& host, const std::string& stream_id,
                                      const ports::RunRecord& run, std::atomic<std::uint64_t>& pending, Item item) {
  std::optional<ports::RecoveryNotice::ToolCall> notice;
  if (const auto* delta = item.first.get<ports::ModelEvent::ToolDelta>(); delta != nullptr && delta->data.is_object()) {
    const auto& data = delta->data.get_object();
    const auto* name = data.if_contains("name");
    if (name != nullptr && name->is_string()) {
      const auto* arguments = data.if_contains("arguments");
      notice = ports::RecoveryNotice::ToolCall{std::string(name->get_string()),
                                               arguments != nullptr ? *arguments : json::Value()};
    }
  }
  KOVRA_CO_TRY_VOID(co_await journal.record_model_event(stream_id, std::move(item.first)));
  if (notice) {
    ports::RecoveryNotice shown{std::move(*notice)};
    KOVRA_CO_TRY_VOID(co_await host.recovery_notice(run, std::move(shown)));
  }
  pending.fetch_sub(item.second);
  co_return ok();
}

bool is_text(const Item& item) { return item.first.get<ports::ModelEvent::TextDelta>() != nullptr; }

// Journals a text piece together with the pieces queued behind it, as one write: a piece that
// arrived while the previous write was committing joins this one, and nothing waits for more.
// Answers the first item after them that is not a text piece, if one was taken from the channel.
async::Task<Result<std::optional<Item>>> journal_texts(ports::JournalStore& journal, const std::string& stream_id,
                                                       std::atomic<std::uint64_t>& pending, Queue& queue, Item first) {
  std::uint64_t weight = first.second;
  std::vector<ports::ModelEvent> batch;
  batch.push_back(std::move(first.first));
  std::optional<Item> after;
  while (auto next = queue.try_pop()) {
    if (!is_text(*next)) {
      after = std::move(*next);
      break;
    }
    weight += next->second;
    batch.push_back(std::move(next->first));
  }
  if (batch.size() == 1) {
    KOVRA_CO_TRY_VOID(co_await journal.record_model_event(stream_id, std::move(batch.front())));
  } else {
    KOVRA_CO_TRY_VOID(co_await journal.record_model_events(stream_id, std::move(batch)));
  }
  pending.fetch_sub(weight);
  co_return std::move(after);
}

// Journals one item taken from the channel, and the text pieces behind it when it is one.
async::Task<Result<void>> journal_item(ports::JournalStore& journal, ports::RunHost& host, const std::string& stream_id,
                                       const ports::RunRecord& run, std::atomic<std::uint64_t>& pending, Queue& queue,
                                       Item item) {
  if (is_text(item)) {
    KOVRA_CO_TRY(auto after, co_await journal_texts(journal, stream_id, pending, queue, std::move(item)));
    if (!after) co_return ok();
    item = std::move(*after);
  }
  co_return co_await journal_one(journal, host, stream_id, run, pending, std::move(item));
}

// Journals the channel's events in order, text pieces that wait together in one write. Items
// queued before the stop signal are all journaled: the channel is looked at before the signal, and
// after it the channel is closed and drained.
async::Task<Result<void>> journaler(std::shared_ptr<ports::JournalStore> journal, std::shared_ptr<ports::RunHost> host,
                                    std::string stream_id, ports::RunRecord run,
                                    std::shared_ptr<std::atomic<std::uint64_t>> pending, Queue queue,
                                    async::CancellationToken stop) {
  CloseOnExit closer{queue};
  for (;;) {
    auto received = co_await queue.pop(stop);
    if (received.status == async::ReceiveStatus::item) {
      KOVRA_CO_TRY_VOID(
          co_await journal_item(*journal, *host, stream_id, run, *pending, queue, std::move(*received.item)));
      continue;
    }
    if (received.status == async::ReceiveStatus::closed) co_return ok();
    queue.close();
    while (auto item = queue.try_pop()) {
      KOVRA_CO_TRY_VOID(co_await journal_item(*journal, *host, stream_id, run, *pending, queue, std::move(*item)));
    }
    co_return ok();
  }
}

async::Task<Result<ports::ModelResponse>> invoke(std::shared_ptr<ports::ModelBackend> model, bool summary,
                                                 std::string stream_id, ports::ModelRequest request,
                                                 ports::ModelEventSink sink, async::CancellationToken token) {
  if (summary) co_return co_await model->call_with_new_id(std::move(request), std::move(sink), std::move(token));
  co_return co_await model->call(std::move(stream_id), std::move(request), std::move(sink), std::move(token));
}

}  // namespace

std::string new_uuid() { return uuid::v4(); }

std::uint64_t event_weight(const ports::ModelEvent& event) {
  const auto size = event.to_json().size();
  return size == 0 ? 1 : size;
}

ports::ModelEventSink make_sink(const EventChannel& channel) {
  auto state = std::make_shared<SinkState>(channel.queue, channel.pending);
  return [state](ports::ModelEvent event) -> Result<void> {
    const std::uint64_t weight = event_weight(event);
    const std::uint64_t before = state->pending->fetch_add(weight);
    if (before + weight > kModelEventBackpressureBytes) {
      state->pending->fetch_sub(weight);
      return Error::coded("model_event_backpressure", kBackpressureExceeded);
    }
    if (!state->queue.push(Item{std::move(event), weight})) {
      return Error::coded("model_event_stream_closed", kStreamClosed);
    }
    return ok();
  };
}

async::Task<Result<ModelCall>> call_model(Agent agent, ports::RunRecord run, async::CancellationToken cancellation,
                                          ports::ModelRequest request, bool summary,
                                          std::shared_ptr<const async::Clock> clock) {
  const auto& journal = agent.journal();
  KOVRA_CO_TRY_VOID(co_await journal->watch_skills(run.id, cancellation));
  std::string stream_id = new_uuid();
  if (summary) {
    KOVRA_CO_TRY_VOID(co_await journal->open_model_stream(run.id, stream_id, summary));
  } else {
    KOVRA_CO_TRY(std::string fingerprint,
                 recovery::model_fingerprint(request.settings, request.system, request.messages, request.tools));
    KOVRA_CO_TRY_VOID(co_await journal->open_provider_stream(run.id, stream_id, request.settings, fingerprint));
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  EventChannel channel;
  async::CancellationToken stop;
  auto journaling = async::spawn(executor, journaler(journal, agent.host(), stream_id, run, channel.pending,
                                                     channel.queue, stop));
  auto sink = make_sink(channel);

  const auto started = clock->now();

  if (summary) {
    auto settings = request.settings;
    settings.reasoning_effort = agent.model()->summary_settings(settings).reasoning_effort;
    settings.web_search.reset();
    settings.image_generation.reset();
    request.settings = std::move(settings);
    request.tools.clear();
  }

  auto child = cancellation.child();
  auto calling =
      async::spawn(executor, invoke(agent.model(), summary, stream_id, std::move(request), std::move(sink), child));
  // The race looks at the run's cancellation first. A call that loses it keeps running on its own
  // until it notices its token; whatever it still sends is refused once the channel is closed.
  auto joined = co_await calling.join(cancellation);
  Result<ports::ModelResponse> outcome = failure::run_cancelled();
  if (joined) {
    if (joined->ok()) {
      outcome = std::move(*joined).value();
    } else {
      outcome = Error::coded("model_call_failed", "Model call ended unexpectedly: " + joined->what());
    }
  }

  child.cancel();
  stop.cancel();
  auto journaled = co_await journaling.join();

  if (!journaled.ok()) {
    co_return Error::coded("model_journaler_failed", "Model event journaler ended unexpectedly: " + journaled.what());
  }
  if (!journaled.value()) {
    KOVRA_CO_TRY_VOID(co_await journal->close_model_stream(stream_id));
    co_return std::move(journaled.value()).error();
  }
  if (!outcome) {
    Error failure = std::move(outcome).error();
    KOVRA_CO_TRY(const bool kept_content, co_await journal->close_model_stream(stream_id));
    if (kept_content && !summary) {
      if (auto model = failure::as_model_failure(failure);
          model && model->kind == failure::ModelFailureKind::ContextOverflow) {
        // Content already reached the person: the request was not simply too long to start.
        co_return failure::to_error(
            failure::ModelFailure{failure::ModelFailureKind::Connection, failure.message, model->diagnostic});
      }
    }
    co_return failure;
  }

  ports::ModelResponse response = std::move(outcome).value();
  const auto elapsed = std::max(clock->now() - started, async::Duration::zero());
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  json::Object payload;
  payload.emplace("usage", response.usage);
  payload.emplace("latency_ms", static_cast<std::uint64_t>(latency.count()));
  payload.emplace("truncated", response.truncated);
  KOVRA_CO_TRY_VOID(co_await ports::emit(*journal, run.id, "model.completed", std::move(payload)));
  co_return ModelCall{std::move(stream_id), std::move(response)};
}

}  // namespace kovra::agent_core::engine

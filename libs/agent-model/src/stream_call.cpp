// The streamed model call and the assembly of its completion.

#include "kovra/agent_model/stream_call.hpp"

#include <chrono>
#include <deque>

#include "kovra/agent_model/composing.hpp"
#include "kovra/agent_model/compose.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/reasoning.hpp"

namespace kovra::agent_model::model {

namespace {

using agent_core::ports::ModelEvent;
using agent_types::context::Message;
using agent_types::context::Part;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannelCapacity = 128;
constexpr std::uint64_t kNotYet = ~std::uint64_t{0};

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

json::Value optional_ms(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Everything one call shares with the frame hook, which runs synchronously inside the stream on
// the call's own task.
struct Observed {
  std::string provider;
  Clock::time_point started_at;
  std::shared_ptr<AttemptState> state;
  std::deque<ModelEvent> channel;  // bounded: the hook never waits
  std::optional<failure::ProtocolFailure> failure;
  std::uint64_t first_frame_ms = kNotYet;

  void on_frame(const chat::Frame& frame) {
    if (frame.parsed != nullptr) {
      if (auto identity = receipts::Identity::from_frame(*frame.parsed)) {
        std::lock_guard lock(state->identity_mutex);
        if (!state->identity) {
          if (channel.size() < kChannelCapacity) {
            channel.push_back(ModelEvent::ResponseIdentity{provider, identity->id});
          }
          state->identity = std::move(identity);
        }
      }
      if (auto found = failure::ProtocolFailure::from_frame(provider, *frame.parsed, state->frames_seen.load())) {
        failure = std::move(found);
      }
    }
    state->frames_seen.store(true);
    if (first_frame_ms == kNotYet) first_frame_ms = ms_since(started_at);
  }
};

struct Timing {
  Clock::time_point setup_start;
  std::uint64_t request_build_ms = 0;
  std::uint64_t stream_setup_ms = 0;
  std::optional<std::uint64_t> stream_start, first_output, first_text;
  std::uint64_t delta_callback_ms = 0;
  std::uint64_t image_bytes = 0;
};

Result<void> drain(Observed& observed, const agent_core::ports::ModelEventSink& sink) {
  while (!observed.channel.empty()) {
    ModelEvent e = std::move(observed.channel.front());
    observed.channel.pop_front();
    KOVRA_TRY_VOID(sink(std::move(e)));
  }
  return ok();
}

Error interrupted() {
  failure::ProviderFailure f;
  f.message = std::string(kInterrupted);
  f.kind = failure::FailureKind::connection;
  f.issue = failure::ProviderIssue::connection;
  return f.to_error();
}

Error output_incomplete() {
  failure::ProviderFailure f;
  f.message = std::string(kOutputIncomplete);
  f.kind = failure::FailureKind::output_incomplete;
  f.issue = failure::ProviderIssue::output_incomplete;
  return f.to_error();
}

bool hosted_enabled(const agent_types::settings::Settings& s) { return s.web_search || s.image_generation; }

json::Object timing_of(const Timing& t, std::uint64_t first_frame_ms) {
  json::Object out;
  out.emplace("request_build_ms", t.request_build_ms);
  out.emplace("stream_setup_ms", t.stream_setup_ms);
  out.emplace("api_to_stream_start_ms", optional_ms(t.stream_start));
  out.emplace("api_to_headers_ms", nullptr);
  out.emplace("headers_measurement", "unavailable_from_provider_client");
  out.emplace("api_to_first_provider_frame_ms",
              first_frame_ms == kNotYet ? json::Value(nullptr) : json::Value(first_frame_ms));
  out.emplace("delta_callback_ms", t.delta_callback_ms);
  out.emplace("api_to_first_output_ms", optional_ms(t.first_output));
  out.emplace("api_to_first_text_ms", optional_ms(t.first_text));
  out.emplace("api_total_ms", ms_since(t.setup_start));
  out.emplace("logical_image_base64_bytes", t.image_bytes);
  out.emplace("note", "API spans include transport, proxy, provider and synchronous delta callbacks; upload/inference are not isolated");
  return out;
}

// The completion of a call without hosted tools (their capture is not part of this build).
Result<Completion> assemble(const CallInputs& in, const std::string& scope, chat::End end, const Timing& timing,
                            const Observed& observed, const wire_tools::Names& names) {
  Completion out;
  if (end.stop_reason == chat::StopReason::max_tokens) {
    out.incomplete = true;
  } else if (end.stop_reason != chat::StopReason::completed && end.stop_reason != chat::StopReason::tool_call) {
    return output_incomplete();
  }
  json::Object& audit = out.audit;
  audit.emplace("provider", in.settings.provider);
  audit.emplace("model", in.settings.model);
  audit.emplace("response_id", end.response_id ? json::Value(*end.response_id) : json::Value(nullptr));
  audit.emplace("usage", end.usage ? chat::to_value(*end.usage) : json::Value(nullptr));
  const bool counted = end.usage && end.usage->prompt_tokens.value_or(0) > 0 && end.usage->completion_tokens.value_or(0) > 0;
  audit.emplace("context_tokens", counted ? json::Value(json::Object{{"input", *end.usage->prompt_tokens},
                                                                      {"output", *end.usage->completion_tokens}})
                                          : json::Value(nullptr));
  audit.emplace("requested_reasoning_effort", in.settings.reasoning_effort
                                                  ? json::Value(agent_types::settings::name(*in.settings.reasoning_effort))
                                                  : json::Value(nullptr));
  audit.emplace("timing", timing_of(timing, observed.first_frame_ms));
  if (end.usage && (end.usage->cached_tokens || end.usage->cache_creation_tokens)) {
    audit.emplace("cache", json::Object{{"read", end.usage->cached_tokens.value_or(0)},
                                        {"write", end.usage->cache_creation_tokens.value_or(0)}});
  }

  Message& message = out.message;
  message.role = "assistant";
  message.provider = scope;
  auto provider_part = [&](const chat::ContentPart& p) {
    return Part{Part::Provider{scope, chat::to_value(p)}};
  };
  const std::vector<chat::ContentPart> parts = end.parts.value_or(std::vector<chat::ContentPart>{});
  const bool has_reasoning_part = std::any_of(parts.begin(), parts.end(), [](const auto& p) {
    return std::holds_alternative<chat::ReasoningContent>(p);
  });
  if (end.reasoning && !has_reasoning_part) message.parts.push_back(provider_part(chat::ReasoningContent{*end.reasoning}));
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<chat::Text>(&p)) {
      message.parts.push_back(Part{Part::Text{t->text}});
    } else if (const auto* c = std::get_if<chat::ToolCall>(&p)) {
      KOVRA_TRY(std::string name, names.canonical(c->fn_name));
      std::optional<json::Value> signature;
      if (c->thought_signatures) {
        json::Array sigs;
        for (const auto& s : *c->thought_signatures) sigs.emplace_back(s);
        signature = json::Value(std::move(sigs));
      }
      message.parts.push_back(Part{Part::Call{c->call_id, std::move(name), c->fn_arguments, std::move(signature)}});
    } else {
      message.parts.push_back(provider_part(p));
    }
  }
  if (out.incomplete) {
    std::erase_if(message.parts, [](const Part& p) { return p.get<Part::Text>() == nullptr && p.get<Part::Image>() == nullptr; });
  }
  return out;
}

std::uint64_t image_bytes(const std::vector<Message>& messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) {
    for (const auto& p : m.parts) {
      if (const auto* image = p.get<Part::Image>()) n += image->data.size();
    }
  }
  return n;
}

async::Task<Result<Completion>> run(CallInputs in, std::shared_ptr<AttemptState> state,
                                    agent_core::ports::ModelEventSink sink, async::CancellationToken token) {
  const auto& settings = in.settings;
  KOVRA_CO_TRY(chat::Options options, reasoning::options(settings));
  options.headers.push_back({"Idempotency-Key", in.request_id});
  options.max_output_tokens = settings.max_output_tokens;
  if (!settings.supports_vision) {
    for (const auto& m : in.messages) {
      for (const auto& p : m.parts) {
        if (p.get<Part::Image>() != nullptr) co_return Error("model_without_vision", std::string(kNoVision));
      }
    }
  }
  const std::string scope = settings.provider + ":" + settings.model;
  Timing timing;
  const auto build_start = Clock::now();
  if (!settings.web_search && !in.messages.empty()) {
    for (auto it = in.messages.rbegin(); it != in.messages.rend(); ++it) {
      if (it->role != "assistant") continue;
      if (it->requires_continuation()) {
        co_return Error("hosted_continuation_capability_revoked", "hosted_continuation_capability_revoked");
      }
      break;
    }
  }
  // Hosted tools need an execution snapshot, which this build does not make yet.
  if (hosted_enabled(settings)) co_return Error("hosted_snapshot_required", "hosted_snapshot_required");
  KOVRA_CO_TRY(chat::Request request,
               compose::request_scoped(in.system, in.messages, in.direct_tools, in.deferred_tools, scope));
  if (settings.provider == "anthropic") options.extra_body.insert_or_assign("cache_control", json::Object{{"type", "ephemeral"}});
  timing.request_build_ms = ms_since(build_start);
  timing.image_bytes = image_bytes(in.messages);
  timing.setup_start = Clock::now();

  auto observed = std::make_shared<Observed>();
  observed->provider = settings.provider;
  observed->started_at = timing.setup_start;
  observed->state = state;
  options.frame_hook = [observed](const chat::Frame& frame) { observed->on_frame(frame); };

  auto opened = co_await stream_chat(in.target.clone(), std::move(request), std::move(options), token);
  if (!opened) co_return failure::classify_provider_error(settings.provider, opened.error());
  ChatStream stream = std::move(opened).value();
  timing.stream_setup_ms = ms_since(timing.setup_start);
  std::vector<agent_types::ToolDefinition> all = in.direct_tools;
  all.insert(all.end(), in.deferred_tools.begin(), in.deferred_tools.end());
  const wire_tools::Names names(scope, all);
  composing::Composing composer;

  std::optional<chat::End> end;
  auto mark_output = [&] {
    state->output_started.store(true);
    state->frames_seen.store(true);
    if (!timing.first_output) timing.first_output = ms_since(timing.setup_start);
  };
  while (!end) {
    auto next = co_await stream.next(token);
    KOVRA_CO_TRY_VOID(drain(*observed, sink));  // hook events go before the stream's
    if (!next) {
      if (observed->failure) co_return failure::hosted_failure(std::move(*observed->failure));
      co_return failure::classify_provider_error(settings.provider, next.error());
    }
    if (!*next) break;
    chat::StreamEvent& event = **next;
    if (std::holds_alternative<chat::Start>(event)) {
      if (!timing.stream_start) timing.stream_start = ms_since(timing.setup_start);
    } else if (auto* text = std::get_if<chat::TextChunk>(&event)) {
      mark_output();
      if (!timing.first_text) timing.first_text = ms_since(timing.setup_start);
      const auto noted = Clock::now();
      KOVRA_CO_TRY_VOID(sink(ModelEvent::TextDelta{std::move(text->text)}));
      timing.delta_callback_ms += ms_since(noted);
    } else if (std::holds_alternative<chat::ReasoningChunk>(event)) {
      mark_output();
    } else if (auto* call = std::get_if<chat::ToolCallChunk>(&event)) {
      mark_output();
      auto canonical = names.canonical(call->fn_name);
      const std::string name = canonical ? std::move(canonical).value() : std::string();
      if (auto preview = composer.chunk(call->call_id, name, call->arguments)) {
        KOVRA_CO_TRY_VOID(sink(ModelEvent::ToolDelta{static_cast<std::uint32_t>(preview->index), std::move(preview->preview)}));
      }
    } else if (auto* e = std::get_if<chat::End>(&event)) {
      end = std::move(*e);
    }
  }
  stream.close();
  KOVRA_CO_TRY_VOID(drain(*observed, sink));
  if (observed->failure) co_return failure::hosted_failure(std::move(*observed->failure));
  if (!end) co_return interrupted();
  co_return assemble(in, scope, std::move(*end), timing, *observed, names);
}

}  // namespace

async::Task<Result<Completion>> stream_call(CallInputs inputs, std::shared_ptr<AttemptState> state,
                                            agent_core::ports::ModelEventSink sink, async::CancellationToken token) {
  return run(std::move(inputs), std::move(state), std::move(sink), std::move(token));
}

}  // namespace kovra::agent_model::model

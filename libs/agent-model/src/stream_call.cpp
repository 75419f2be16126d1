// The streamed model call and the assembly of its completion.

#include "kovra/agent_model/stream_call.hpp"

#include <chrono>
#include <deque>

#include "kovra/agent_model/compose.hpp"
#include "kovra/agent_model/composing.hpp"
#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/hosted_capture.hpp"
#include "kovra/agent_model/hosted_config.hpp"
#include "kovra/agent_model/hosted_replay.hpp"
#include "kovra/agent_model/reasoning.hpp"

namespace kovra::agent_model::model {

namespace {

using agent_core::ports::ModelEvent;
using agent_types::context::Message;
using agent_types::context::Part;
using Clock = std::chrono::steady_clock;

// Runs one streamed model call and assembles its completion. run builds the request, opens the
// stream and passes text and tool deltas to the sink, while the frame hook in Observed sees the
// raw frames first and puts its own events into a bounded channel. drain empties that channel into
// the sink before the next stream event is handled. After the End event, assemble merges the
// stream's parts with the hosted capture into a message and an audit. A stream that fails or
// breaks off goes through with_audit, which sends the response audit ahead of the error.
constexpr std::size_t kChannelCapacity = 128;
// All bits set stands for "no frame yet", since 0 ms is a valid measurement.
constexpr std::uint64_t kNotYet = ~std::uint64_t{0};

// A negative span would wrap to a huge unsigned number, so it counts as 0. Fractions are cut off:
// 1.9 ms gives 1.
std::uint64_t ms_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// An unmeasured span is written as null, so it cannot be taken for 0 ms.
json::Value optional_ms(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Everything one call shares with the frame hook. The hook runs synchronously inside the stream,
// on the call's own task, so the call and the hook never touch this at the same time.
struct Observed {
  std::string provider;
  Clock::time_point started_at;
  std::shared_ptr<AttemptState> state;
  std::deque<ModelEvent> channel;  // bounded: the hook never waits
  hosted::Capture capture;
  bool capture_enabled = false;
  std::uint64_t first_frame_ms = kNotYet;

  Observed(std::string p, hosted::Capture c) : provider(std::move(p)), capture(std::move(c)) {}

  // Refuses the event once 128 are waiting and leaves it to the caller whether the loss matters.
  bool offer(ModelEvent e) {
    if (channel.size() >= kChannelCapacity) return false;
    channel.push_back(std::move(e));
    return true;
  }

  // Runs before the codec reads the frame, so identity and failure are on record even if the codec
  // rejects it. A frame that is not JSON counts only for frames_seen and the timing.
  void on_frame(const chat::Frame& frame) {
    if (frame.parsed != nullptr) {
      if (auto identity = receipts::Identity::from_frame(*frame.parsed)) {
        // The attempt state is shared with whoever passed it to the call, hence the lock around
        // the identity.
        std::lock_guard lock(state->identity_mutex);
        if (!state->identity) {
          // Only the first identity is kept. The event has to be made before the move below, which
          // takes the id away. If the channel is full, the event is lost but the identity is still
          // stored.
          offer(ModelEvent::ResponseIdentity{provider, identity->id});
          state->identity = std::move(identity);
        }
      }
      // frames_seen is set further down, so here it still tells whether a frame came before this
      // one.
      if (auto found = failure::ProtocolFailure::from_frame(provider, *frame.parsed, state->frames_seen.load())) {
        capture.record_failure(std::move(*found));
      }
      if (capture_enabled) {
        for (auto& activity : capture.frame(*frame.parsed)) {
          // A refused activity or citation leaves a gap in what the sink receives, so the capture
          // is told that a limit was exceeded.
          if (!offer(ModelEvent::HostedActivity{std::move(activity)})) capture.mark_limit_exceeded();
        }
        for (auto& citation : capture.take_pending_citations()) {
          if (!offer(ModelEvent::Citation{std::move(citation)})) capture.mark_limit_exceeded();
        }
      }
    }
    state->frames_seen.store(true);
    if (first_frame_ms == kNotYet) first_frame_ms = ms_since(started_at);
  }
};

// Spans of one call in milliseconds. The optional ones count from setup_start and are set once, on
// first occurrence; empty means it has not happened. delta_callback_ms adds up over all text
// deltas.
struct Timing {
  Clock::time_point setup_start;
  std::uint64_t request_build_ms = 0;
  std::uint64_t stream_setup_ms = 0;
  std::optional<std::uint64_t> stream_start, first_output, first_text;
  std::uint64_t delta_callback_ms = 0;
  std::uint64_t image_bytes = 0;
};

// The per-call context the loop, the audit and the assembly share.
struct Call {
  // in and sink refer to objects held by the run coroutine, so a Call must not outlive it.
  const CallInputs& in;
  std::string scope;
  bool hosted_enabled = false;
  const agent_core::ports::ModelEventSink& sink;
  std::shared_ptr<Observed> observed;
  Timing timing;
  std::string streamed_text;
};

// An event leaves the queue before the sink gets it, so one whose sink call fails is not sent a
// second time. Those behind it stay queued.
Result<void> drain(Call& call) {
  auto& channel = call.observed->channel;
  while (!channel.empty()) {
    ModelEvent e = std::move(channel.front());
    channel.pop_front();
    // The request id is filled in here, because Observed does not have it.
    if (auto* activity = std::get_if<ModelEvent::HostedActivity>(&e.value))
      activity->activity.request_id = call.in.request_id;
    KOVRA_TRY_VOID(call.sink(std::move(e)));
  }
  return ok();
}

// The response audit, sent only with an execution snapshot and once a frame was read.
Result<void> emit_audit(Call& call) {
  if (!call.in.snapshot || !call.observed->capture.saw_frame()) return ok();
  auto transcript = call.observed->capture.audit(call.in.snapshot->scope, call.in.snapshot->capability.transport);
  return call.sink(ModelEvent::ResponseAudit{call.scope, std::move(transcript)});
}

// If sending the audit fails, the sink's error takes the place of the original one.
Error with_audit(Call& call, Error failure) {
  if (auto sent = emit_audit(call); !sent) return std::move(sent).error();
  return failure;
}

// Used when the stream ends with neither an End event nor a recorded failure; it is classed as a
// connection failure.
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

// PNG is the answer for any other format and also when image generation is not set.
std::string_view image_mime(const agent_types::settings::Settings& s) {
  if (s.image_generation && s.image_generation->output_format == "jpeg") return "image/jpeg";
  if (s.image_generation && s.image_generation->output_format == "webp") return "image/webp";
  return "image/png";
}

// api_total_ms is measured at this moment, so the object has to be built after the stream has
// ended. first_frame_ms comes separately because the hook keeps it in Observed.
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
  out.emplace("note",
              "API spans include transport, proxy, provider and synchronous delta callbacks; upload/inference are not "
              "isolated");
  return out;
}

// A provider part counts as a transcript only if its value parses as one. That tells it apart from
// reasoning and other provider content when an incomplete answer is trimmed.
bool is_transcript_part(const Part& p) {
  const auto* provider = p.get<Part::Provider>();
  return provider != nullptr && agent_types::hosted::HostedTranscript::from_value(provider->value).has_value();
}

// The order of the steps matters: the transcript has to be finished before the stop reason can be
// judged, the parts must be complete before tool names are mapped, and the trimming of an
// incomplete answer comes last.
Result<Completion> assemble(Call& call, chat::End end, const wire_tools::Names& names) {
  const auto& in = call.in;
  KOVRA_TRY_VOID(drain(call));
  auto& capture = call.observed->capture;
  const std::vector<hosted::GeneratedImage> images = capture.take_images();
  std::optional<agent_types::hosted::HostedTranscript> transcript;
  if (call.hosted_enabled) {
    // finish needs the scope and transport of the snapshot, so a call with hosted tools cannot be
    // completed without one.
    if (!in.snapshot) return Error::coded("hosted_snapshot_required");
    auto finished = capture.finish(in.snapshot->scope, in.snapshot->capability.transport);
    if (!finished) return with_audit(call, std::move(finished).error());
    transcript = std::move(finished).value();
  }
  Completion out;
  // A token limit gives an incomplete completion, not an error, and is tested first, so it wins
  // over a continuation. A transcript with a continuation is accepted whatever the stop reason;
  // otherwise only completed and tool_call pass.
  if (end.stop_reason == chat::StopReason::max_tokens || (call.hosted_enabled && capture.max_tokens())) {
    out.incomplete = true;
  } else if (transcript && transcript->continuation) {
    out.incomplete = false;
  } else if (end.stop_reason != chat::StopReason::completed && end.stop_reason != chat::StopReason::tool_call) {
    return output_incomplete();
  }
  json::Object& audit = out.audit;
  audit.emplace("provider", in.settings.provider);
  audit.emplace("model", in.settings.model);
  audit.emplace("response_id", end.response_id ? json::Value(*end.response_id) : json::Value(nullptr));
  audit.emplace("usage", end.usage ? chat::to_value(*end.usage) : json::Value(nullptr));
  bool hosted_work = false;
  if (transcript) {
    const auto* server =
        transcript->usage.is_object() ? transcript->usage.get_object().if_contains("server_tool_use") : nullptr;
    hosted_work = !transcript->activities.empty() || (server != nullptr && server->is_object());
  }
  // Counts are given only when no hosted work took place and both are above zero: 1200 in with 30
  // out gives both, 1200 in with 0 out gives null.
  const bool counted = !hosted_work && end.usage && end.usage->prompt_tokens.value_or(0) > 0 &&
                       end.usage->completion_tokens.value_or(0) > 0;
  audit.emplace("context_tokens", counted ? json::Value(json::Object{{"input", *end.usage->prompt_tokens},
                                                                      {"output", *end.usage->completion_tokens}})
                                          : json::Value(nullptr));
  audit.emplace("requested_reasoning_effort",
                in.settings.reasoning_effort ? json::Value(agent_types::settings::name(*in.settings.reasoning_effort))
                                             : json::Value(nullptr));
  audit.emplace("timing", timing_of(call.timing, call.observed->first_frame_ms));
  // The entry is left out when neither count was reported. When only one was, the other reads 0.
  if (end.usage && (end.usage->cached_tokens || end.usage->cache_creation_tokens)) {
    audit.emplace("cache", json::Object{{"read", end.usage->cached_tokens.value_or(0)},
                                        {"write", end.usage->cache_creation_tokens.value_or(0)}});
  }

  Message& message = out.message;
  message.role = "assistant";
  message.provider = call.scope;
  auto provider_part = [&](json::Value value) { return Part{Part::Provider{call.scope, std::move(value)}}; };
  const std::vector<chat::ContentPart> parts = end.parts.value_or(std::vector<chat::ContentPart>{});
  const bool has_reasoning_part = std::any_of(parts.begin(), parts.end(), [](const auto& p) {
    return std::holds_alternative<chat::ReasoningContent>(p);
  });
  // Reasoning can come as a field of End and also as a part. The field is used only if no part
  // holds any, so it is not stored twice, and it goes in front.
  if (end.reasoning && !has_reasoning_part) {
    message.parts.push_back(provider_part(chat::to_value(chat::ContentPart(chat::ReasoningContent{*end.reasoning}))));
  }
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<chat::Text>(&p)) {
      message.parts.push_back(Part{Part::Text{t->text}});
    } else if (const auto* c = std::get_if<chat::ToolCall>(&p)) {
      // Stays empty when the call carries no signatures, which differs from a list that is present
      // but empty.
      std::optional<json::Value> signature;
      if (c->thought_signatures) {
        json::Array sigs;
        for (const auto& s : *c->thought_signatures) sigs.emplace_back(s);
        signature = json::Value(std::move(sigs));
      }
      message.parts.push_back(Part{Part::Call{c->call_id, c->fn_name, c->fn_arguments, std::move(signature)}});
    } else {
      // Other kinds of content are kept as JSON under the call's scope, which names the provider
      // and model they came from.
      message.parts.push_back(provider_part(chat::to_value(p)));
    }
  }
  if (transcript) {
    for (auto& a : transcript->activities) a.request_id = in.request_id;
    transcript->omit_completed_search = in.settings.provider == "deepseek";
    // When the transcript has items, the parts gathered from End are replaced as a whole by those
    // built from the transcript.
    if (!transcript->items.empty()) {
      KOVRA_TRY(message.parts, hosted::canonical_response_parts(*transcript, !out.incomplete));
    }
    // All text is joined into one part at the front: "A", a call and "B" become "AB" and the call.
    std::string answer;
    for (const auto& p : message.parts) {
      if (const auto* t = p.get<Part::Text>()) answer += t->text;
    }
    // If the parts hold no text, what was already streamed to the sink is used, so the message
    // still contains the text its listener saw.
    if (answer.empty()) answer = call.streamed_text;
    if (!answer.empty()) {
      std::erase_if(message.parts, [](const Part& p) { return p.get<Part::Text>() != nullptr; });
      message.parts.insert(message.parts.begin(), Part{Part::Text{std::move(answer)}});
    }
    // The id from End has precedence; the transcript's id only fills a null.
    if (audit.at("response_id").is_null()) {
      audit["response_id"] = transcript->response_id ? json::Value(*transcript->response_id) : json::Value(nullptr);
    }
    audit.emplace("hosted_usage", transcript->usage);
    // Appended after the rebuild above, which would have replaced it along with the other parts.
    message.parts.push_back(provider_part(transcript->value()));
  }
  if (!images.empty()) {
    json::Array list;
    for (const auto& image : images) {
      // The audit names each image by id, hash and type, while the data itself goes only into the
      // message.
      list.push_back(json::Object{{"call_id", image.id}, {"sha256", image.sha256}, {"mime", image.mime}});
      message.parts.push_back(Part{Part::Image{image.mime, image.data}});
    }
    json::Object generation;
    generation.emplace("options",
                       in.settings.image_generation ? in.settings.image_generation->to_value() : json::Value(nullptr));
    generation.emplace("images", std::move(list));
    audit.emplace("image_generation", std::move(generation));
  }
  // Calls carry their wire names up to this point. One name that cannot be mapped back fails the
  // whole completion.
  for (auto& p : message.parts) {
    auto* c = p.get<Part::Call>();
    if (c == nullptr) continue;
    KOVRA_TRY(c->name, names.canonical(c->name));
  }
  // An incomplete answer keeps its text, images and transcript. Tool calls are dropped because the
  // limit may have cut one off, and reasoning and other provider parts go with them.
  if (out.incomplete) {
    std::erase_if(message.parts, [](const Part& p) {
      return p.get<Part::Text>() == nullptr && p.get<Part::Image>() == nullptr && !is_transcript_part(p);
    });
    for (auto& p : message.parts) {
      // Wrapped only now, since the filter above has to recognize the bare transcript. The only
      // provider parts left here are transcripts.
      if (auto* provider = p.get<Part::Provider>()) provider->value = json::Object{{"response_audit", provider->value}};
    }
  }
  return out;
}

// Adds up the length of the image data as stored in the messages, history included, without
// decoding it.
std::uint64_t image_bytes(const std::vector<Message>& messages) {
  std::uint64_t n = 0;
  for (const auto& m : messages) {
    for (const auto& p : m.parts) {
      if (const auto* image = p.get<Part::Image>()) n += image->data.size();
    }
  }
  return n;
}

// The checks before stream_chat run while nothing has been sent yet, so a call they refuse costs
// no request.
async::Task<Result<Completion>> run(std::shared_ptr<const CallInputs> inputs, std::shared_ptr<AttemptState> state,
                                    agent_core::ports::ModelEventSink sink, async::CancellationToken token) {
  const CallInputs& in = *inputs;
  const auto& settings = in.settings;
  KOVRA_CO_TRY(chat::Options options, reasoning::options(settings));
  // The request id goes along as idempotency key, so a provider that honors the header can
  // recognize a repeated request.
  options.headers.push_back({"Idempotency-Key", in.request_id});
  options.max_output_tokens = settings.max_output_tokens;
  if (!settings.supports_vision) {
    // The whole history is searched, as an image in an old message would be sent again with this
    // request.
    for (const auto& m : in.messages) {
      for (const auto& p : m.parts) {
        if (p.get<Part::Image>() != nullptr) co_return Error::coded("model_without_vision", kNoVision);
      }
    }
  }
  Call call{in, settings.provider + ":" + settings.model, settings.web_search || settings.image_generation, sink,
            nullptr, {}, {}};
  const auto build_start = Clock::now();
  // Only the latest assistant message counts. If it still needs a continuation while web search is
  // off, the call is refused; the break leaves older messages out of it.
  if (!settings.web_search && !in.messages.empty()) {
    for (auto it = in.messages.rbegin(); it != in.messages.rend(); ++it) {
      if (it->role != "assistant") continue;
      if (it->requires_continuation()) {
        co_return Error::coded("hosted_continuation_capability_revoked");
      }
      break;
    }
  }
  // Set only with hosted tools on and a snapshot present. The view points into the snapshot, which
  // inputs keeps alive.
  std::optional<std::string_view> hosted_scope;
  if (call.hosted_enabled && in.snapshot) hosted_scope = in.snapshot->scope;
  KOVRA_CO_TRY(chat::Request request, compose::request_scoped(in.system, in.messages, in.direct_tools,
                                                              in.deferred_tools, call.scope, hosted_scope));
  KOVRA_CO_TRY_VOID(hosted::configure(settings, request, options));
  if (settings.provider == "anthropic")
    options.extra_body.insert_or_assign("cache_control", json::Object{{"type", "ephemeral"}});
  call.timing.request_build_ms = ms_since(build_start);
  call.timing.image_bytes = image_bytes(in.messages);
  // Zero point of the api spans. It is taken after the request was built, so request_build_ms is
  // not part of them.
  call.timing.setup_start = Clock::now();
  // A snapshot brings its own target, which is used instead of the one in the inputs.
  ClientTarget target = in.snapshot ? in.snapshot->target() : in.target.clone();

  hosted::Capture capture(settings.provider);
  capture.with_image_mime(std::string(image_mime(settings)));
  // Observed is filled in completely before the stream opens, because the hook can run from the
  // first frame on. The hook holds a shared_ptr, so the object lasts as long as the stream may
  // call it.
  call.observed = std::make_shared<Observed>(settings.provider, std::move(capture));
  call.observed->started_at = call.timing.setup_start;
  call.observed->state = state;
  call.observed->capture_enabled = call.hosted_enabled;
  options.frame_hook = [observed = call.observed](const chat::Frame& frame) { observed->on_frame(frame); };

  auto opened = co_await stream_chat(std::move(target), std::move(request), std::move(options), token);
  // No frame has been read yet, so there is no response audit to send with this error.
  if (!opened) co_return failure::classify_provider_error(settings.provider, opened.error());
  ChatStream stream = std::move(opened).value();
  call.timing.stream_setup_ms = ms_since(call.timing.setup_start);
  // Direct and deferred tools are put together, so that a call to either kind can be mapped back
  // to its canonical name.
  std::vector<agent_types::ToolDefinition> all = in.direct_tools;
  all.insert(all.end(), in.deferred_tools.begin(), in.deferred_tools.end());
  const wire_tools::Names names(call.scope, all);
  composing::Composing composer;
  std::uint64_t text_parts_seen = 0;

  std::optional<chat::End> end;
  // Runs before a delta goes to the sink, so the shared state already says that output has started
  // even if the sink then fails.
  auto mark_output = [&] {
    state->output_started.store(true);
    state->frames_seen.store(true);
    if (!call.timing.first_output) call.timing.first_output = ms_since(call.timing.setup_start);
  };
  while (!end) {
    auto next = co_await stream.next(token);
    KOVRA_CO_TRY_VOID(drain(call));  // hook events go before the stream's
    // The channel was drained before this check, so hook events from the failing read still reach
    // the sink. A failure the hook recorded is preferred to the error that next returned.
    if (!next) {
      auto recorded = call.observed->capture.take_failure();
      co_return with_audit(call, recorded ? failure::hosted_failure(std::move(*recorded))
                                          : failure::classify_provider_error(settings.provider, next.error()));
    }
    // The stream is over without an End event; end stays empty and the code after the loop reports
    // it.
    if (!*next) break;
    chat::StreamEvent& event = **next;
    if (std::holds_alternative<chat::Start>(event)) {
      if (!call.timing.stream_start) call.timing.stream_start = ms_since(call.timing.setup_start);
    } else if (auto* text = std::get_if<chat::TextChunk>(&event)) {
      mark_output();
      if (!call.timing.first_text) call.timing.first_text = ms_since(call.timing.setup_start);
      const auto noted = Clock::now();
      const std::uint64_t text_parts = call.observed->capture.text_parts();
      // The capture counts text parts in the raw frames. If the count has grown since the last
      // chunk and text was already sent, a blank line goes in between: "A" handled at count 1 and
      // "B" at count 2 give "A", a blank line and "B". The first text gets no gap.
      if (!call.streamed_text.empty() && text_parts > text_parts_seen) {
        call.streamed_text += "\n\n";
        KOVRA_CO_TRY_VOID(sink(ModelEvent::TextDelta{"\n\n"}));
      }
      text_parts_seen = text_parts;
      call.streamed_text += text->text;
      KOVRA_CO_TRY_VOID(sink(ModelEvent::TextDelta{std::move(text->text)}));
      // Time spent in the sink is added here, so a slow listener can be told apart from a slow
      // provider.
      call.timing.delta_callback_ms += ms_since(noted);
    } else if (std::holds_alternative<chat::ReasoningChunk>(event)) {
      // Reasoning marks the start of output but is not sent to the sink as a delta; its content
      // comes with the End event.
      mark_output();
    } else if (auto* chunk = std::get_if<chat::ToolCallChunk>(&event)) {
      mark_output();
      auto canonical = names.canonical(chunk->fn_name);
      // An unknown name becomes empty here and does not stop the stream. assemble maps the names
      // again and returns the error there.
      const std::string name = canonical ? std::move(canonical).value() : std::string();
      if (auto preview = composer.chunk(chunk->call_id, name, chunk->arguments)) {
        KOVRA_CO_TRY_VOID(
            sink(ModelEvent::ToolDelta{static_cast<std::uint32_t>(preview->index), std::move(preview->preview)}));
      }
    } else if (auto* e = std::get_if<chat::End>(&event)) {
      end = std::move(*e);
    }
  }
  // The connection is no longer needed once the loop is done, so it is let go before the assembly.
  stream.release();
  // A failure recorded from a frame counts even if the stream then closed with a regular End
  // event.
  if (auto recorded = call.observed->capture.take_failure()) {
    co_return with_audit(call, failure::hosted_failure(std::move(*recorded)));
  }
  if (!end) co_return with_audit(call, interrupted());
  // end is known to hold a value here, as the line above returns when it does not.
  co_return assemble(call, std::move(*end), names);
}

}  // namespace

// Inputs and state are passed as shared pointers and the sink by value, so the caller may drop its
// own copies while the task is still running.
async::Task<Result<Completion>> stream_call(std::shared_ptr<const CallInputs> inputs,
                                            std::shared_ptr<AttemptState> state, agent_core::ports::ModelEventSink sink,
                                            async::CancellationToken token) {
  return run(std::move(inputs), std::move(state), std::move(sink), std::move(token));
}

}  // namespace kovra::agent_model::model

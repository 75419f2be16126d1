// The attempt series of one model turn.

#include "kovra/agent_model/attempts.hpp"

#include "kovra/agent_model/failure.hpp"
#include "kovra/agent_model/hosted_capture.hpp"
#include "kovra/agent_model/hosted_replay.hpp"
#include "kovra/agent_model/wire_tools.hpp"
#include "kovra/base/crypto.hpp"

namespace kovra::agent_model::model {

namespace {

using agent_types::context::Message;
using agent_types::context::Part;

// Counts the first try, and both kinds of repeat below draw on it: attempt runs 0, 1, 2, and at 2
// the test attempt + 1 >= 3 rules out another.
constexpr std::uint32_t kMaxAttempts = 3;

// Null when v is not an object or lacks the name; a member that is present but JSON null still
// gives a non-null pointer, which callers have to tell apart themselves.
const json::Value* member(const json::Value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

// A missing, null or non-string value all read as empty text, so comparisons need no check first.
// The view points into v, which must outlive it.
std::string_view text_of(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// One random byte, so 0 to 255 milliseconds of spread. A failing random source gives 0 and the
// retry goes on without jitter.
std::uint32_t system_jitter() {
  unsigned char byte = 0;
  if (!crypto::random_bytes(std::span<unsigned char>(&byte, 1))) return 0;
  return byte;
}

// A provider part counts only when its value parses as a hosted transcript; other provider data
// leaves the turn repeatable.
bool carries_transcript(const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    for (const auto& p : m.parts) {
      const auto* provider = p.get<Part::Provider>();
      if (provider != nullptr && agent_types::hosted::HostedTranscript::from_value(provider->value)) return true;
    }
  }
  return false;
}

// With both fields at their defaults nothing was learned, and the caller goes on to treat the
// attempt as an ordinary failure.
struct Recovery {
  std::optional<Completion> completion;
  bool replay = false;  // the managed service never received the operation
};

// Looks the receipt of an uncertain attempt up, at most three times.
async::Task<Recovery> recover(const CallInputs& in, const AttemptOptions& options, const AttemptState& state,
                              std::optional<receipts::Identity> identity, async::CancellationToken token) {
  // The reference parameters are used across suspensions, so the caller must keep them alive until
  // this task ends; attempts() does so by awaiting it in place.
  Recovery out;
  const receipts::Route route = options.managed ? receipts::Route::managed_receipt
                                : in.settings.provider == "openai" ? receipts::Route::stored_response
                                                                    : receipts::Route::none;
  auto url = receipts::receipt_url(route, in.target.endpoint, in.target.model.adapter, in.request_id, identity,
                                   in.settings.provider);
  if (!url || !*url) co_return out;
  std::vector<agent_types::ToolDefinition> tools = in.direct_tools;
  tools.insert(tools.end(), in.deferred_tools.begin(), in.deferred_tools.end());
  // Without an announced identity there is nothing to compare with, and a receipt under any valid
  // id is accepted.
  const std::optional<std::string> expected = identity ? std::optional<std::string>(identity->id) : std::nullopt;
  for (std::uint32_t lookup = 0; lookup < 3; ++lookup) {
    if (lookup > 0) {
      // The first lookup goes out at once; the second waits 500 ms plus jitter, the third 1000 ms
      // plus jitter.
      const auto pause = std::chrono::milliseconds(500 * lookup + options.jitter());
      if (!co_await async::sleep_for(options.clock, pause, token)) co_return out;
    }
    auto found = co_await receipts::lookup(**url, in.target.api_key.clone(), token);
    // A failed lookup and a pending receipt both use up one of the three tries; every other
    // outcome settles the matter in this pass.
    if (!found || found->outcome == receipts::Lookup::Outcome::pending) continue;
    if (found->outcome == receipts::Lookup::Outcome::found) {
      const std::string hosted_scope = in.snapshot ? in.snapshot->scope : std::string();
      const std::string transport = in.snapshot ? in.snapshot->capability.transport : std::string("responses");
      auto completion =
          receipt_completion(in.request_id, expected, in.settings, tools, found->body, hosted_scope, transport);
      // A receipt that yields an error or no completion is dropped silently, so the caller reports
      // the original stream failure instead.
      if (completion && *completion) out.completion = std::move(**completion);
      co_return out;
    }
    // Sending again is allowed only if nothing points to the operation having run: the managed
    // receipt is absent, the stream announced no identity and no output had started. An
    // unavailable receipt proves nothing and leaves this false.
    out.replay = found->outcome == receipts::Lookup::Outcome::absent && options.managed && !identity &&
                 !state.output_started.load();
    co_return out;
  }
  co_return out;
}

// Turns the zero-based attempt into a count, so a failure on attempt 2 reports 3 attempts. Errors
// that are not provider failures pass through unchanged.
Error finalise(Error error, std::uint32_t attempt, const std::string& request_id) {
  auto f = failure::ProviderFailure::from_error(error);
  if (!f) return error;
  f->attempts = attempt + 1;
  f->request_id = request_id;
  return f->to_error();
}

async::Task<Result<Completion>> attempts(CallInputs given, agent_core::ports::ModelEventSink sink,
                                         async::CancellationToken token, AttemptOptions options) {
  const auto inputs = std::make_shared<const CallInputs>(std::move(given));
  const CallInputs& in = *inputs;
  if (!options.jitter) options.jitter = system_jitter;
  // Hosted tools need a snapshot made for these very settings; refuse before anything is sent.
  if (in.settings.web_search || in.settings.image_generation) {
    if (!in.snapshot || !in.snapshot->matches(in.settings)) {
      co_return in.settings.web_search ? Error::coded("web_search_snapshot_required")
                                       : Error::coded("hosted_snapshot_required");
    }
  }
  // Turns with hosted tools, or with a hosted transcript in their messages, get a single attempt;
  // receipt recovery still applies to them.
  const bool may_repeat = !in.settings.web_search && !in.settings.image_generation && !carries_transcript(in.messages);
  std::uint32_t attempt = 0;
  std::uint32_t replays = 0;
  const async::Instant first_start = options.clock->now();
  while (true) {
    // Written before each attempt, so after the turn the report describes the last attempt
    // started. The elapsed time includes earlier attempts and their pauses.
    if (options.report) {
      options.report->attempt = attempt;
      options.report->replays = replays;
      options.report->retry_elapsed = attempt == 0 ? std::chrono::milliseconds(0)
                                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         options.clock->now() - first_start);
    }
    // A fresh state for each attempt: output or an identity left from an earlier one would wrongly
    // block a repeat or be matched against the wrong receipt.
    auto state = std::make_shared<AttemptState>();
    auto result = co_await stream_call(inputs, state, sink, token);
    if (result) co_return result;
    Error error = std::move(result).error();
    // Checked before any recovery, so a cancelled turn starts no receipt lookup and its error is
    // returned as it came.
    if (token.is_cancelled()) co_return error;
    const auto provider_failure = failure::ProviderFailure::from_error(error);
    const bool last = attempt + 1 >= kMaxAttempts;
    // A broken connection leaves open whether the provider finished the answer, so the receipt is
    // consulted before any repeat is considered.
    if (provider_failure && provider_failure->kind == failure::FailureKind::connection) {
      Recovery recovered = co_await recover(in, options, *state, state->take_identity(), token);
      if (recovered.completion) co_return std::move(*recovered.completion);
      if (recovered.replay && !last && may_repeat) {
        // A time-out waiting for the response headers is repeated without a backoff pause; other
        // connection failures wait first.
        const bool at_once = provider_failure->transport_timeout == failure::TimeoutPhase::response_headers;
        if (!at_once && !co_await async::sleep_for(options.clock, backoff(attempt, options.jitter()), token)) {
          co_return error;
        }
        ++attempt;
        ++replays;
        continue;
      }
    }
    // Once output has started a repeat could show the person the same text twice, so even a
    // retryable rejection then ends the turn.
    if (!last && may_repeat && !state->output_started.load() && failure::retryable_rejection(error)) {
      if (!co_await async::sleep_for(options.clock, backoff(attempt, options.jitter()), token)) co_return error;
      ++attempt;
      continue;
    }
    if (in.snapshot && provider_failure &&
        (provider_failure->issue == failure::ProviderIssue::authentication ||
         provider_failure->issue == failure::ProviderIssue::access_denied ||
         provider_failure->issue == failure::ProviderIssue::model_unavailable)) {
      in.snapshot->rejected();
    }
    co_return finalise(std::move(error), attempt, in.request_id);
  }
}

}  // namespace

std::chrono::milliseconds backoff(std::uint32_t attempt, std::uint32_t jitter) {
  // Doubles from one second: attempt 0 gives 1000, attempt 2 gives 4000, attempt 4 gives 16000.
  // From 5 on the fixed value replaces the shift, which would give 32000 there and overflow for
  // large attempts.
  const std::uint64_t base = attempt >= 5 ? 30000 : (std::uint64_t{1000} << attempt);
  // The cap covers the jitter too: attempt 4 with jitter 200 waits 16200 ms, while attempt 5 waits
  // 30000 ms whatever the jitter.
  return std::chrono::milliseconds(std::min<std::uint64_t>(base + jitter, 30000));
}

Result<std::optional<Completion>> receipt_completion(std::string_view request_id,
                                                     const std::optional<std::string>& expected_response_id,
                                                     const agent_types::settings::Settings& settings,
                                                     const std::vector<agent_types::ToolDefinition>& tools,
                                                     const json::Value& receipt, const std::string& hosted_scope,
                                                     const std::string& transport) {
  using Out = std::optional<Completion>;
  // An empty result means the receipt cannot stand in for the answer; an error means it is
  // malformed or belongs to another response.
  const std::string_view status = text_of(member(receipt, "status"));
  if (status != "completed" && status != "incomplete") return Out{};
  const bool incomplete = status == "incomplete";
  // Of the incomplete responses only those cut at the output token limit are usable; any other
  // reason, or none, gives no completion.
  if (incomplete) {
    const auto* details = member(receipt, "incomplete_details");
    if (details == nullptr || text_of(member(*details, "reason")) != "max_output_tokens") return Out{};
  }
  const std::string_view id = text_of(member(receipt, "id"));
  if (!receipts::valid_id(id)) return Error::coded("receipt_identity_missing", "Missing provider receipt identity");
  if (expected_response_id && *expected_response_id != id) {
    return Error::coded("receipt_identity_changed", "Provider receipt identity changed");
  }
  const auto* output = member(receipt, "output");
  if (output == nullptr || !output->is_array()) {
    return Error::coded("receipt_output_missing", "Provider receipt is missing output");
  }
  // A completed response may still hold an unfinished function call, which must not be executed. A
  // call with an absent or null status is accepted.
  if (!incomplete) {
    for (const auto& item : output->get_array()) {
      const auto* item_status = member(item, "status");
      if (text_of(member(item, "type")) == "function_call" && item_status != nullptr && !item_status->is_null() &&
          text_of(item_status) != "completed") {
        return Out{};
      }
    }
  }
  const std::string scope = settings.provider + ":" + settings.model;
  // The stored response replayed as one terminal frame through a capture of its own.
  hosted::Capture capture(settings.provider);
  json::Object frame;
  frame.emplace("type", incomplete ? "response.incomplete" : "response.completed");
  frame.emplace("response", receipt);
  capture.frame(std::move(frame));
  KOVRA_TRY(auto transcript, capture.finish(hosted_scope, transport));
  Completion out;
  out.incomplete = incomplete;
  out.message.role = "assistant";
  out.message.provider = scope;
  // An incomplete response passes false for include_calls, so calls from a cut-off answer are not
  // requested as message parts.
  KOVRA_TRY(out.message.parts, hosted::canonical_response_parts(transcript, !incomplete));
  const wire_tools::Names names(scope, tools);
  for (auto& p : out.message.parts) {
    auto* call = p.get<Part::Call>();
    if (call == nullptr) continue;
    // Calls carry the name the provider saw, so it is mapped back to the tool's own id; a refused
    // name fails the whole receipt.
    KOVRA_TRY(call->name, names.canonical(call->name));
  }
  if (settings.web_search) {
    json::Value value = transcript.value();
    // Wrapping keeps an incomplete transcript in a different shape from a complete one, which is
    // stored bare.
    if (incomplete) value = json::Object{{"response_audit", std::move(value)}};
    out.message.parts.push_back(Part{Part::Provider{scope, std::move(value)}});
  }
  out.audit.emplace("model_request_id", request_id);
  out.audit.emplace("response_id", id);
  out.audit.emplace("receipt_reconciled", true);
  const auto* usage = member(receipt, "usage");
  // The key is written even without usage data, as null, so readers of the audit find it either
  // way.
  out.audit.emplace("usage", usage ? *usage : json::Value(nullptr));
  out.audit.emplace("provider", settings.provider);
  out.audit.emplace("model", settings.model);
  return Out(std::move(out));
}

async::Task<Result<Completion>> call_with_attempts(CallInputs inputs, agent_core::ports::ModelEventSink sink,
                                                   async::CancellationToken token, AttemptOptions options) {
  // Not a coroutine itself: everything is moved into the by-value parameters of attempts(), so the
  // returned task owns its inputs.
  return attempts(std::move(inputs), std::move(sink), std::move(token), std::move(options));
}

}  // namespace kovra::agent_model::model

// The agent's preview request and its wait.

#include "kovra/runtime/drafts/draft_preview.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/services/test_limits.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/preview_waiters.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::drafts {
namespace {

// Gets a picture of a published studio by writing a request line and waiting for its answer.
// `run_preview` looks up the install, enters a waiter under a fresh nonce, writes the line that
// carries the nonce and suspends in `await_answer`. The waiter has to be entered before the line
// goes out and left again once the wait is over. What the waiter then holds becomes the result
// object or a coded error.
std::uint64_t clamped(const json::Value& arguments, std::string_view name, std::uint64_t low, std::uint64_t high,
                      std::uint64_t fallback) {
  // A value that `non_negative` does not take counts as missing, so a bad size gives the default
  // and not an error.
  const auto value = json::non_negative(json::member(arguments, name));
  if (!value) return fallback;
  return std::clamp(*value, low, high);
}

// `stopped` stands for both the call's cancellation and the runtime's end; the caller treats them
// alike.
enum class WaitEnd { answered, timed_out, stopped };

// Waits for the waiter's answer, the time limit, the call's cancellation or the runtime's end.
async::Task<WaitEnd> await_answer(const studios::PreviewWait& wait, const async::Clock& clock,
                                  async::CancellationToken cancel, async::CancellationToken shutdown) {
  // A test shortens the wait (KOVRA_RUN_TEST_LIMITS studio_preview_ms) to see it run out.
  const auto limit = services::test_limit(services::TestLimits::run, "studio_preview_ms", kPreviewWait);
  // The sources are declared before `waiting`, so they are destroyed after it and outlive the wait
  // they are armed on.
  async::detail::SleepSource elapsed(clock, async::after(clock.now(), limit));
  async::detail::TokenSource cancelled(cancel);
  async::detail::TokenSource ending(shutdown);
  async::detail::Wait waiting;
  const auto answered = waiting.arm(async::source_of(wait.answered));
  const auto timed_out = waiting.arm(elapsed);
  // The results of these two are not kept: whatever fires that is neither the answer nor the time
  // limit reads as stopped.
  waiting.arm(cancelled);
  waiting.arm(ending);
  const auto fired = co_await waiting.fired();
  if (fired == answered) co_return WaitEnd::answered;
  if (fired == timed_out) co_return WaitEnd::timed_out;
  co_return WaitEnd::stopped;
}

json::Value member_or_null(const json::Value& answer, std::string_view name) {
  const auto* value = json::member(answer, name);
  return value != nullptr ? *value : json::Value(nullptr);
}

// A missing `ok`, or one that is not a boolean, counts as a failure.
bool answer_ok(const json::Value& answer) {
  const auto* ok = json::member(answer, "ok");
  return ok != nullptr && ok->is_bool() && ok->get_bool();
}

// `by_studio_id` says what `key` is: a studio id when true, an install id when false. An empty
// optional means no such install, while an error means the store could not be read.
async::Task<Result<std::optional<studios::InstalledStudio>>> read_install(
    std::shared_ptr<services::RuntimeServices> services, std::string key, bool by_studio_id) {
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [key = std::move(key), by_studio_id](store::Store::Locked& store) {
                                  return by_studio_id ? studios::find_install_by_studio_id(store.connection(), key)
                                                      : studios::get_install(store.connection(), key);
                                });
  co_return co_await std::move(reading);
}

}  // namespace

// With the width, 100 becomes 320, 5000 becomes 1600 and a missing one 1024. The limits and
// defaults also stand in the tool's schema in `draft_tool_specs` and have to be changed together.
PageSize preview_size(const json::Value& arguments) {
  return PageSize{clamped(arguments, "width", 320, 1600, 1024), clamped(arguments, "height", 240, 1200, 720)};
}

// `id` carries the install's id, not the studio id.
json::Value preview_request_line(std::string_view nonce, std::string_view install_id, PageSize size) {
  json::Object request;
  request.emplace("nonce", nonce);
  request.emplace("id", install_id);
  request.emplace("width", size.width);
  request.emplace("height", size.height);
  return json::Value(json::Object{{"studio_preview_request", std::move(request)}});
}

async::Task<Result<json::Object>> run_preview(std::shared_ptr<studios::StudioService> service,
                                              std::shared_ptr<services::RuntimeServices> services,
                                              std::string studio_id, PageSize size, async::CancellationToken cancel,
                                              async::OutputGate gate) {
  auto published = co_await read_install(services, std::move(studio_id), true);
  if (!published) co_return std::move(published).error();
  if (!*published) co_return Error::coded(kPreviewNotPublished);
  // This is a job of its own, so the install can be gone since the first lookup; that ends as not
  // installed.
  auto current = co_await read_install(services, (*published)->id, false);
  if (!current) co_return std::move(current).error();
  if (!*current) co_return studios::not_installed();
  // Kept for the whole call: if another version is installed during the wait, the result still
  // names the version read here.
  const studios::InstalledStudio install = std::move(**current);

  auto nonce = uuid::try_v4();
  if (!nonce) co_return std::move(nonce).error();
  auto observation_id = uuid::try_v4();
  if (!observation_id) co_return std::move(observation_id).error();
  // Entered before the line is written, so even an immediate answer finds its waiter.
  auto waiter = studios::enter_preview_wait(*service, *nonce);
  {
    // The pass lives only in this block, so the gate is not held during the wait. A closed gate
    // means no line was written, and the waiter is taken out again at once.
    auto pass = gate.enter();
    if (!pass) {
      studios::leave_preview_wait(*service, *nonce);
      co_return Error::coded(kPreviewUnavailable);
    }
    rpc::write_line(preview_request_line(*nonce, install.id, size));
  }
  auto waiting = await_answer(*waiter, *service->clock, std::move(cancel), services->shutdown);
  const WaitEnd end = co_await std::move(waiting);
  studios::leave_preview_wait(*service, *nonce);
  // An answer that came as the wait ended is still the answer; so is one the request check refused.
  if (waiter->refused) co_return Error::coded(kPreviewFailed);
  if (!waiter->answer) {
    // Only the time limit gives the timeout error; a stopped wait ends as unavailable.
    co_return end == WaitEnd::timed_out ? Error::coded(kPreviewTimeout) : Error::coded(kPreviewUnavailable);
  }
  const json::Value& answer = *waiter->answer;
  if (!answer_ok(answer)) {
    const auto* error = json::member(answer, "error");
    // The answer's own error text is passed on under the code "studio"; without one the general
    // failure code stands in.
    if (error != nullptr && error->is_string()) co_return Error::coded("studio", std::string(error->get_string()));
    co_return Error::coded(kPreviewFailed);
  }

  json::Object out;
  out.emplace("studio", install.id);
  out.emplace("version", install.version);
  out.emplace("observation_id", std::move(*observation_id));
  // These four names are present in every successful result, null where the answer lacks them, so
  // its shape stays the same.
  for (const char* name : {"content_type", "image_base64", "console", "loaded"}) {
    out.emplace(name, member_or_null(answer, name));
  }
  co_return out;
}

}  // namespace kovra::runtime::drafts

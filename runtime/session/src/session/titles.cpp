// Conversation titles made by the model. The model's text is cleaned before it is stored: it is
// shown in the app's lists and window titles, where control characters and unbounded text do harm.

#include "kovra/runtime/session/titles.hpp"

#include "kovra/agent_core/titles.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/agents_view.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/conversation_titles.hpp"
#include "kovra/runtime/store/event_publisher.hpp"

namespace kovra::runtime::session {
namespace {

// Titling runs in two stages: a short read job checks that the conversation qualifies, then a
// spawned task asks the model, cleans the answer and saves it in a second job. No store job is
// held while the model works, so the conversation may change meanwhile. Saving therefore checks
// eligibility again and hands the expected placeholder to the write. Failures end in a logged
// warning and leave the title as it was.
inline constexpr auto kTitleDeadline = std::chrono::seconds(45);
// Counts code points, not bytes, and includes the single spaces kept between words; 80 accented
// letters take more than 80 bytes.
inline constexpr std::size_t kMaxTitleChars = 80;

void warn(std::string_view event, std::string_view conversation_id, std::string_view error = {}) {
  json::Object fields;
  fields["event"] = event;
  fields["conversation"] = conversation_id;
  if (!error.empty()) fields["error"] = error;
  logging::event(logging::Level::warn, std::move(fields));
}

// The first user message of a conversation whose title is still that message's placeholder and
// that has exactly one user message; a child agent's conversation never gets one.
Result<std::optional<std::string>> eligible_message(store::Store::Locked& store, std::string_view conversation_id) {
  KOVRA_TRY(auto source, store::title_source(store.connection(), conversation_id));
  // An empty optional means "nothing to do", not a failure, so callers stop without a warning.
  if (!source || !source->first_user_message || source->user_messages != 1) return std::optional<std::string>();
  // The placeholder is recognised by computing it again. If placeholder_title changes,
  // conversations titled under the old rule no longer match and are skipped.
  if (source->title != placeholder_title(*source->first_user_message)) return std::optional<std::string>();
  return std::move(source->first_user_message);
}

Result<bool> store_title(store::Store::Locked& store, std::string_view conversation_id, std::string_view first,
                         std::string_view title) {
  const std::string placeholder = placeholder_title(first);
  return store::replace_placeholder_title(store.connection(), conversation_id, title, placeholder);
}

// Stores the title over the placeholder and announces it, inside a job.
Result<void> save_title(store::Store::Locked& store, store::EventFeed& feed, const std::string& conversation_id,
                        const std::string& title) {
  // The model call may have lasted many seconds: a second user message or a changed title since
  // then makes this come back empty, and the generated title is dropped.
  KOVRA_TRY(const auto first_again, eligible_message(store, conversation_id));
  if (!first_again) return ok();
  KOVRA_TRY(const bool stored, store_title(store, conversation_id, *first_again, title));
  // Nothing was replaced, so no event may announce the title.
  if (!stored) return ok();
  json::Object data;
  data["id"] = conversation_id;
  data["title"] = title;
  store::publish_event(store, feed, "conversation.changed", conversation_id, "", json::Value(std::move(data)));
  return ok();
}

async::Task<void> title_task(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                             std::string run_id, agent_types::settings::Settings settings, std::string first) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = services->hosting;
  auto port =
      model_port::ModelPort::create(model_port::port_services(*services), conversation_id, run_id, std::nullopt);
  port->set_title_mode();
  // Stopped by its deadline, or at once when the service shuts down.
  const async::CancellationToken token = services->shutdown.child();
  auto timer = shared->clock->schedule(async::after(shared->clock->now(), kTitleDeadline), [token] { token.cancel(); });
  auto generating = agent_core::titles::generate(port, std::move(settings), std::move(first), token);
  auto generated = co_await std::move(generating);
  timer->cancel();
  // Tested before the result, so a title that arrives after cancellation is discarded too. A
  // shutdown is logged under this same event.
  if (token.is_cancelled()) co_return warn("conversation_title_timed_out", conversation_id);
  if (!generated) co_return warn("conversation_title_failed", conversation_id, generated.error().message);
  // No answer and an answer with nothing left after cleaning both end as unreadable.
  auto title = *generated ? clean_title(**generated) : std::nullopt;
  if (!title) co_return warn("conversation_title_unreadable", conversation_id);
  auto saving = [conversation_id, title = std::move(*title)](store::Store::Locked& store, store::EventFeed& feed) {
    return save_title(store, feed, conversation_id, title);
  };
  auto save = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(saving));
  auto saved = co_await std::move(save);
  if (!saved) warn("conversation_title_unsaved", conversation_id, saved.error().message);
}

}  // namespace

std::string placeholder_title(std::string_view first_message) {
  return agent_types::agents_view::first_line(agent_types::agents::parent_words(first_message), 70);
}

// Folds each run of white space into one space and drops invisible characters: "  Fix\n\tbug "
// becomes "Fix bug", 7 counted characters. Returns nothing when no visible character remains.
std::optional<std::string> clean_title(std::string_view text) {
  std::string out;
  std::size_t count = 0;
  bool space = false;
  std::size_t at = 0;
  while (at < text.size() && count < kMaxTitleChars) {
    // Moves `at` past the character, which is what lets the `continue` branches below make
    // progress.
    const char32_t c = unicode::next(text, at);
    // Must come before the control test: tab and newline are controls too, and dropping them would
    // join "a\nb" into "ab".
    if (unicode::is_white_space(c)) {
      // The space is only noted here and written once another kept character follows; before the
      // first one it is ignored.
      space = !out.empty();
      continue;
    }
    // C0 and C1 controls, and the format marks that reorder or hide text.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF) {
      continue;
    }
    if (space) {
      out.push_back(' ');
      ++count;
      space = false;
      // The space may have taken the 80th place; without this stop the character after it would be
      // the 81st.
      if (count >= kMaxTitleChars) break;
    }
    unicode::append(out, c);
    ++count;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Awaiting this waits only for the eligibility read; the model call runs on `executor` in a task
// nobody awaits, which reports its own failures to the log.
async::Task<void> schedule_title(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                 std::string run_id, agent_types::settings::Settings settings,
                                 async::Executor executor) {
  auto read = [conversation_id](store::Store::Locked& store) { return eligible_message(store, conversation_id); };
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read));
  auto first = co_await std::move(reading);
  if (!first) co_return warn("conversation_title_skipped", conversation_id, first.error().message);
  // Not eligible is the ordinary case for later messages, so it ends silently.
  if (!*first) co_return;
  (void)async::spawn(executor, title_task(std::move(services), std::move(conversation_id), std::move(run_id),
                                          std::move(settings), std::move(**first)));
}

}  // namespace kovra::runtime::session

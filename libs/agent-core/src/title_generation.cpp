// The two model calls of a title: structured output first, plain text second.
#include "kovra/agent_core/titles.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_core::titles {
namespace {

std::string answer_text(const agent_types::context::Message& message) {
  std::string out;
  bool first = true;
  for (const auto& part : message.parts) {
    const auto* text = part.get<agent_types::context::Part::Text>();
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

}  // namespace

// Tries at most two calls and returns the first title that can be read. Blank text gives no title
// and costs no call.
async::Task<Result<std::optional<std::string>>> generate(std::shared_ptr<ports::ModelBackend> model,
                                                         agent_types::settings::Settings settings,
                                                         std::string text,
                                                         async::CancellationToken cancellation) {
  if (unicode::is_blank(text)) co_return std::optional<std::string>();
  const auto title_settings = model->summary_settings(std::move(settings));
  std::optional<Error> last_error;
  for (const bool structured : {true, false}) {
    auto title_request = request(title_settings, text, structured);
    // Streamed events are dropped, as only the finished response is read.
    ports::ModelEventSink discard = [](ports::ModelEvent) -> Result<void> { return {}; };
    auto response = co_await model->call_with_new_id(std::move(title_request), std::move(discard), cancellation);
    if (!response) {
      // Cancellation ends the work at once; any other error is kept while the plain text call gets
      // its turn.
      if (cancellation.is_cancelled()) co_return std::move(response).error();
      last_error.emplace(std::move(response).error());
      continue;
    }
    // A structured answer cut off at the output limit is not trusted, whatever it holds.
    if (structured && response->truncated) continue;
    if (auto title = read(answer_text(response->message))) co_return title;
  }
  // An error from either call is returned when no title was found, even if the other call
  // answered; if both failed, it is the second one's. No title without an error means that both
  // calls answered with nothing usable.
  if (last_error) co_return std::move(*last_error);
  co_return std::optional<std::string>();
}

}  // namespace kovra::agent_core::titles

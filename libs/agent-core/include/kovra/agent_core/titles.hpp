#pragma once
// A short title for a conversation, made by the model from the person's first message: the title
// request, the reading of the model's answer, the normalisation of the title text, and the two
// attempts (structured output, then plain text) that produce it. Title generation never fails a
// run; a failure only means the conversation keeps no model-made title.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/ports_model.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::titles {

// The system text of every title request.
extern const std::string_view kPrompt;

// The structured-output format: {"name": "conversation_title", "schema": {...}}.
json::Value output();

// The title request for the person's message (white space collapsed, at most 600 characters).
ports::ModelRequest request(agent_types::settings::Settings settings, std::string_view text, bool structured);

// The title in a model's answer (a JSON object's `title`, else the first non-empty line without a
// "title:" label), normalised; none when there is no usable title.
std::optional<std::string> read(std::string_view answer);

// White space collapsed, quotes, leading markdown markers and ending punctuation removed, and cut
// to at most 60 characters (ellipsis included); none when nothing is left.
std::optional<std::string> normalize(std::string_view text);

// Runs the structured attempt, then the plain one. Answers the title, none when neither answer
// held one, or the last call's failure (at once when the token is cancelled).
async::Task<Result<std::optional<std::string>>> generate(std::shared_ptr<ports::ModelBackend> model,
                                                         agent_types::settings::Settings settings,
                                                         std::string text,
                                                         async::CancellationToken cancellation);

}  // namespace kovra::agent_core::titles

#pragma once
// The rows a conversation's generated title is read from and written over: the title still in
// place, the first user message it was made from, and the guarded replacement that loses to any
// change made meanwhile. Runs on the caller's locked connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

struct TitleSource {
  std::string title;
  std::optional<std::string> first_user_message;  // none also when there are two or more
  std::int64_t user_messages = 0;                 // counted up to 2
};

// The conversation's title, first user message and count of user messages (up to two: a title is
// made only for a conversation of one); none for a missing conversation or one that is a child
// agent's.
Result<std::optional<TitleSource>> title_source(sqlite::Database& db, std::string_view conversation_id);
// Sets the title where it is still `placeholder` and the conversation has exactly one user
// message; whether it was set.
Result<bool> replace_placeholder_title(sqlite::Database& db, std::string_view conversation_id, std::string_view title,
                                       std::string_view placeholder);

}  // namespace kovra::runtime::store

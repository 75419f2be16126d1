#pragma once
// Renaming and archiving a conversation, whether asked by the desktop app (with a receipt of its
// own and the `updated_at` it saw) or by a command from another device (with the revision it saw).
// The caller holds the store mutex for the whole operation.

#include <cstdint>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/conversation_params.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kConversationTitleInvalid = "Tên hội thoại không hợp lệ.";
inline constexpr std::string_view kConversationMissing = "Không tìm thấy hội thoại.";
inline constexpr std::size_t kMaxConversationTitleBytes = 255;

// The greatest outbox sequence of the conversation, 0 when it has none.
Result<std::int64_t> conversation_revision(sqlite::Database& db, std::string_view conversation_id);

// Applies a rename, archive or delete command checked against the revision it expects.
Result<json::Value> apply_conversation_command(Store::Locked& store, const json::Object& command);

// `conversation.update`: `raw` is the params as received (their fingerprint keys the receipt),
// `params` their decoded form. A repeat of an applied request answers its stored result.
Result<json::Value> update_conversation(Store::Locked& store, const json::Value& raw,
                                        const protocol::ConversationUpdateParams& params);

}  // namespace kovra::runtime::store

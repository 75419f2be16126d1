#pragma once
// The files and folders attached to a user message: stored once per message with each file's size
// and sniffed image type, and read back as attachment objects {path, name, kind, size?, mime?}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::store::message_attachments {

struct Inspection {
  std::optional<std::uint64_t> size;
  std::optional<std::string> mime;
};

// The image type of a file's first bytes (at most 16 are looked at), or none.
std::optional<std::string> sniff(std::string_view head);
// Size and sniffed type of an attached file; nothing for a folder. Never fails and never waits:
// only regular files are read, so a named pipe or a device cannot stall the caller, who holds
// the store and a transaction.
Inspection inspect(const Attachment& attachment);

// Stores the attachments of a message that has none yet, inside the caller's transaction.
Result<void> record(sqlite::Database& db, std::string_view message_id, std::string_view conversation_id,
                    const std::vector<Attachment>& attachments, bool remote);
Result<bool> contains(sqlite::Database& db, std::string_view message_id, std::string_view path);
Result<json::Array> for_message(sqlite::Database& db, std::string_view message_id);
// Every attachment of the conversation's messages, newest first; only those that came from a
// remote peer when `remote_only`.
Result<std::vector<Attachment>> of_conversation(sqlite::Database& db, std::string_view conversation_id,
                                                bool remote_only);

}  // namespace kovra::runtime::store::message_attachments

// Outbox pages: entries turned into events with the conversation as it is now.

#include "kovra/runtime/store/remote_outbox.hpp"

namespace kovra::runtime::store::remote {

Result<json::Array> outbox_page(sqlite::Database&, std::int64_t) { return Error::coded("remote_unavailable"); }
Result<bool> is_helper_conversation(sqlite::Database&, std::string_view) { return Error::coded("remote_unavailable"); }

}  // namespace kovra::runtime::store::remote

// The conversation snapshot that every outbox event but a deletion carries.

#include "kovra/runtime/store/conversation_snapshot.hpp"

namespace kovra::runtime::store::remote {

Result<json::Object> conversation_snapshot(sqlite::Database&, std::string_view, const std::optional<std::string>&) {
  return Error::coded("remote_unavailable");
}
std::string cut_text(std::string_view text, std::size_t) { return std::string(text); }

}  // namespace kovra::runtime::store::remote

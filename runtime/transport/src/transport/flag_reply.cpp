// Replies made of a few named members.

#include "kovra/runtime/transport/flag_reply.hpp"

namespace kovra::runtime::transport {

json::Value flag_reply(std::string_view name, json::Value value) {
  json::Object reply;
  reply[name] = std::move(value);
  return reply;
}

json::Value flag_reply(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object reply;
  for (const auto& [name, value] : members) reply[name] = value;
  return reply;
}

}  // namespace kovra::runtime::transport

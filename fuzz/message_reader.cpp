// Any input either reads as a message or gets the reader's error; a message that reads writes back
// to text that reads as the same message and writes the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kovra/agent_types/context.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/sha256.hpp"

using kovra::agent_types::context::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kovra::json::parse(text);
  auto message = Message::from_json(text);
  if (!message) return 0;
  std::string first;
  kovra::json::StringSink sink(first);
  message->to_json(sink);
  auto again = Message::from_json(first);
  if (!again) std::abort();
  std::string second;
  kovra::json::StringSink sink2(second);
  again->to_json(sink2);
  if (first != second) std::abort();
  kovra::Sha256 hash;
  message->to_json(hash);
  if (hash.finish_hex() != kovra::sha256_hex(first)) std::abort();
  return 0;
}

#pragma once
// Provider receipts: the response identity a stream announces, and the lookup of a finished
// response's receipt when a call's outcome is uncertain.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_model/chat.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_model::receipts {

struct Identity {
  std::string id;
  bool store = false;

  static std::optional<Identity> from_frame(const json::Value& frame);
  bool operator==(const Identity&) const = default;
};

// 1 to 256 bytes, each an ASCII letter, digit, '-' or '_'.
bool valid_id(std::string_view text);

enum class Route { none, stored_response, managed_receipt };

// The host of OpenAI's public API, the only host stored responses are looked up on.
inline constexpr std::string_view kOpenAiHost = "api.openai.com";
inline constexpr std::string_view kInvalidRoute = "Invalid receipt route";

// The receipt's URL under the call's endpoint, none when the route does not apply.
Result<std::optional<std::string>> receipt_url(Route route, std::string_view endpoint, AdapterKind adapter,
                                               std::string_view request_id, const std::optional<Identity>& identity,
                                               std::string_view provider);

struct Lookup {
  enum class Outcome { found, absent, pending, unavailable } outcome = Outcome::unavailable;
  json::Value body;  // for `found`
};

inline constexpr std::size_t kReceiptLimit = 16777216;

// One GET of the receipt (3 s in all, no redirects, at most 16 MiB of body).
async::Task<Result<Lookup>> lookup(std::string url, crypto::SecretBuffer credential, async::CancellationToken token);

}  // namespace kovra::agent_model::receipts
